#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/error.h"

namespace server {

// One link of the landing page.
struct LandingPageLinks {
  std::string Address;  // the link target
  std::string Text;     // the text shown
};

// What the page template is rendered with.
struct LandingPageConfig {
  std::string CSS;
  std::string Name;
  std::vector<LandingPageLinks> Links;
  std::string Version;
};

// The landing page, rendered once at startup and served from memory.
class LandingPageHandler {
 public:
  explicit LandingPageHandler(std::string landing_page) : landingPage_(std::move(landing_page)) {}

  // The rendered HTML document.
  const std::string& body() const { return landingPage_; }

 private:
  std::string landingPage_;
};

// Renders the page with its links in the order given. An empty `css` selects
// the built-in style sheet. Every value is escaped for its place: the name,
// version, link targets and texts as HTML; in the style sheet, "</" becomes
// "<\/" so that it cannot end the style element.
[[nodiscard]] platform::Result<LandingPageHandler> NewLandingPage(
    std::string css, std::string name, std::vector<LandingPageLinks> links, std::string version);

// The built-in style sheet.
std::string_view DefaultLandingPageCSS();

}  // namespace server
