#pragma once

#include <string>

namespace config {

// Declares --scrape_uri/-s and --insecure, in that order.
void DeclareOptions();

// The option cells: empty until the command line is parsed.
std::string& ScrapeUriOption();
bool InsecureOption();

}  // namespace config
