# vestral, HTTP/2 carrier: one stream per connection over pooled TLS connections.
# VESTRAL_H2_FP picks the client's fingerprint profile (e.g. chrome156, firefox153: their HTTP/2
# opening and initial windows are the browser's); unset, the client's default.
source "$(dirname "${BASH_SOURCE[0]}")/_vestral.inc"
# Taken now: the harness calls peer_start later, when a one-off assignment has ended.
VESTRAL_H2_PEER_FP=${VESTRAL_H2_FP:-}
PEER_DESC="vestral -> TLS (browser hello) + HTTP/2 carrier${VESTRAL_H2_PEER_FP:+ ($VESTRAL_H2_PEER_FP)} -> vestral-server"
PEER_LABEL="vestral, HTTP/2 carrier${VESTRAL_H2_PEER_FP:+, $VESTRAL_H2_PEER_FP}"
peer_start() { vestral_start h2 "$VESTRAL_H2_PEER_FP"; }
