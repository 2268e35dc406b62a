// `velkin cert install`.
#include "cli/argparse.hpp"
#include "commands/commands.hpp"
#include "setup/mitmdump_locator.hpp"
#include "setup/trustseed.hpp"
#include "support/os.hpp"

namespace velkin::commands {

trustseed::CertOptions parse_cert_options(const std::vector<std::string>& args, cli::Io& io) {
  cli::ArgumentParser parser("velkin cert install");
  parser.add({.flags = {"--proxy"}, .help = "HTTP 代理（仅 Windows，缺录制依赖时 pip 安装 mitmproxy 用）"});
  parser.add({.flags = {"--index-url"}, .help = "自定义 PyPI 索引（仅 Windows，同上）"});
  parser.add({.flags = {"--startup-timeout"},
              .type = cli::ArgType::Int,
              .default_value = 15,
              .help = "等待 mitmproxy 生成证书的秒数（默认 15）"});
  const cli::Namespace ns = parser.parse(args, io);
  trustseed::CertOptions opts;
  if (!ns.get("proxy").is_null()) opts.proxy = ns.str("proxy");
  if (!ns.get("index_url").is_null()) opts.index_url = ns.str("index_url");
  opts.startup_timeout = ns.integer("startup_timeout");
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
