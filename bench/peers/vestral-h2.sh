# vestral, HTTP/2 carrier: one stream per connection over pooled TLS connections.
source "$(dirname "${BASH_SOURCE[0]}")/_vestral.inc"
PEER_DESC="vestral -> TLS (browser hello) + HTTP/2 carrier -> vestral-server"
PEER_LABEL="vestral, HTTP/2 carrier"
peer_start() { vestral_start h2; }
