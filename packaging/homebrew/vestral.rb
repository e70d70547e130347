# Homebrew formula for vestral. The release process fills in url and sha256 for each tag
# (the tarball is `git archive --prefix=vestral-<version>/ v<version>`).
class Vestral < Formula
  desc "VPN client whose tunnel looks like browser HTTPS"
  homepage "https://vestral.example"
  url "https://releases.vestral.example/vestral-0.1.0.tar.gz"
  sha256 "0000000000000000000000000000000000000000000000000000000000000000"
  head "https://git.vestral.example/vestral.git", branch: "main"

  depends_on "asio" => :build
  depends_on "cmake" => :build
  depends_on "ninja" => :build
  depends_on "nlohmann-json" => :build
  depends_on "pkg-config" => :build
  depends_on "brotli"
  depends_on "curl"
  depends_on "fmt"
  depends_on "libzip"
  depends_on "nghttp2"
  depends_on "openssl@3"
  depends_on "zstd"

  uses_from_macos "zlib"

  def install
    # A tarball holds no git history: the version comes from the formula. Tests and benchmarks
    # are not built; the install step puts both programs, the manuals and the zsh, bash and fish
    # completions under the prefix (the systemd unit only on Linux).
    args = %W[
      -DVESTRAL_BUILD_VERSION=v#{version}
      -DVESTRAL_BUILD_TESTS=OFF
      -DVESTRAL_BUILD_BENCH=OFF
      -DOPENSSL_ROOT_DIR=#{Formula["openssl@3"].opt_prefix}
    ]
    system "cmake", "-S", ".", "-B", "build", "-G", "Ninja", *args, *std_cmake_args
    system "cmake", "--build", "build"
    system "cmake", "--install", "build"
  end

  def caveats
    <<~EOS
      Set up from the URI your server's operator gave you, then connect:
        vestral setup 'vestral://host:443/uuid?transport=h2&fp=chrome&path=/api/v1/sync'
        vestral connect --proxy
    EOS
  end

  test do
    assert_equal "vestral v#{version}\n", shell_output("#{bin}/vestral --version")
    assert_match(/^Generated UUID: \h{8}-\h{4}-4\h{3}-[89ab]\h{3}-\h{12}$/,
                 shell_output("#{bin}/vestral genkey"))
  end
end
