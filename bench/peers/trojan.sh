# trojan 1.16.0 (C++, Boost.Asio, OpenSSL): client offers SOCKS5 locally and
# opens one TLS connection per proxied connection (session resumption on);
# the server checks the password line and forwards.
PEER_DESC="trojan 1.16.0 client -> TLS 1.3 (AES-128-GCM first, ECDSA P-256, resumption) -> trojan server"
PEER_LABEL="trojan (TLS 1.3, session resumption)"
PEER_UDP=1
peer_start() {
    local pass=socksbench-$RANDOM$RANDOM$RANDOM
    cat >"$WORK/server.json" <<JSON
{
  "run_type": "server",
  "local_addr": "127.0.0.1",
  "local_port": $SERVER_PORT,
  "remote_addr": "127.0.0.1",
  "remote_port": $AUX_PORT,
  "password": ["$pass"],
  "log_level": 2,
  "ssl": {
    "cert": "$CERT_DIR/server-chain.pem",
    "key": "$CERT_DIR/server.key",
    "key_password": "",
    "cipher": "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305",
    "cipher_tls13": "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384",
    "prefer_server_cipher": true,
    "alpn": ["http/1.1"],
    "reuse_session": true,
    "session_ticket": false,
    "session_timeout": 600,
    "plain_http_response": "",
    "curves": "",
    "dhparam": ""
  },
  "tcp": {"prefer_ipv4": true, "no_delay": true, "keep_alive": true, "reuse_port": false,
          "fast_open": false, "fast_open_qlen": 20},
  "mysql": {"enabled": false}
}
JSON
    cat >"$WORK/client.json" <<JSON
{
  "run_type": "client",
  "local_addr": "127.0.0.1",
  "local_port": $LOCAL_PORT,
  "remote_addr": "127.0.0.1",
  "remote_port": $SERVER_PORT,
  "password": ["$pass"],
  "log_level": 2,
  "ssl": {
    "verify": true,
    "verify_hostname": true,
    "cert": "$CERT_DIR/ca.pem",
    "cipher": "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384",
    "cipher_tls13": "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384",
    "sni": "$SNI",
    "alpn": ["h2", "http/1.1"],
    "reuse_session": true,
    "session_ticket": false,
    "curves": ""
  },
  "tcp": {"no_delay": true, "keep_alive": true, "reuse_port": false, "fast_open": false, "fast_open_qlen": 20}
}
JSON
    start_proc server trojan-server trojan -c "$WORK/server.json" || return 1
    start_proc client trojan-client trojan -c "$WORK/client.json" || return 1
    SOCKS_PORT=$LOCAL_PORT
    wait_port "$SERVER_PORT" && wait_port "$LOCAL_PORT"
}
