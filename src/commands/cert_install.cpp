// `velkin cert install`.
#include "cli/argparse.hpp"
#include "commands/commands.hpp"
#include "integrations/mitmdump_locator.hpp"
#include "integrations/trustseed.hpp"
#include "support/os.hpp"

namespace velkin::commands {

trustseed::CertOptions parse_cert_options(const std::vector<std::string>& args, cli::Io& io) {
  cli::ArgumentParser parser("velkin cert install");
  trustseed::CertOptions opts;
  parser.add(cli::Option({"--proxy"}, &opts.proxy, "HTTP 代理（仅 Windows，缺录制依赖时 pip 安装 mitmproxy 用）"));
  parser.add(cli::Option({"--index-url"}, &opts.index_url, "自定义 PyPI 索引（仅 Windows，同上）"));
  parser.add(cli::Option({"--startup-timeout"}, &opts.startup_timeout, "等待 mitmproxy 生成证书的秒数（默认 15）"));
  parser.parse(args, io);
  return opts;
}

int cmd_cert_install(const std::vector<std::string>& args, cli::Io& io) {
  const trustseed::CertOptions opts = parse_cert_options(args, io);
  if (os::WINDOWS) return trustseed::run_windows(opts, io.out, io.err, trustseed::bundled_ps1());
  // The locator is asked first, whatever the certificate's state.
  const std::string mitmdump = mitmdump_locator::find_mitmdump();
  return trustseed::run_posix(opts, io.out, io.err, mitmdump, trustseed::cert_path(), os::system_name() == "Darwin");
}

}  // namespace velkin::commands
