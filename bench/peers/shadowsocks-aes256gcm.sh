# shadowsocks-libev with AES-256-GCM: ss-local -> ss-server, no TLS.
SS_METHOD=aes-256-gcm
source "$(dirname "${BASH_SOURCE[0]}")/_shadowsocks.inc"
PEER_LABEL="shadowsocks-libev aes-256-gcm (no TLS)"
