# vestral, raw carrier: TLS with a browser-shaped hello + HTTP upgrade -> vestral-server.
source "$(dirname "${BASH_SOURCE[0]}")/_vestral.inc"
PEER_DESC="vestral -> TLS (browser hello) + raw HTTP carrier -> vestral-server"
PEER_LABEL="vestral, raw carrier"
peer_start() { vestral_start raw; }
