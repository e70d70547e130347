# vestral, HTTP/2 carrier with the firefox153 profile (its browser's HTTP/2 opening and windows), so that
# it runs interleaved beside the default profile in one harness run.
VESTRAL_H2_FP=firefox153 source "$(dirname "${BASH_SOURCE[0]}")/vestral-h2.sh"
