#include <cstdio>

#include <fmt/format.h>

#include "app/run.h"
#include "server/options.h"

#ifndef TABLEROW_VERSION
#define TABLEROW_VERSION ""
#endif

// Given by the build; empty means "1.0.0".
const char* const Version = TABLEROW_VERSION;

int main(int argc, char** argv) {
  server::SetArguments(argc, argv);
  if (auto r = exporter::Run("tablerow_exporter", Version); !r) {
    std::fputs(fmt::format("{}\n", r.error()).c_str(), stderr);
    return 1;
  }
  return 0;
}
