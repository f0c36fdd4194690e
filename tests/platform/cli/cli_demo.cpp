// A small program with the exporter's options, for tests that need a real
// process: exit status, standard streams, shells.
#include <cstdio>

#include "support/declared_options.h"

namespace {

const support::DeclaredOptions options(platform::cli::App());

}  // namespace

int main(int argc, char** argv) {
  platform::cli::ParseOrExit(argc, argv);
  std::printf(
      "scrape_uri=%s insecure=%d config=%s rate_limit_interval=%s rate_limit_size=%lld "
      "use_ratelimit=%d\n",
      options.scrape_uri.c_str(), options.insecure, options.config.c_str(),
      platform::FormatDuration(options.rate_limit_interval).c_str(),
      static_cast<long long>(options.rate_limit_size), options.use_ratelimit);
  return 0;
}
