/*
 * Renders the landing page into one string, which a LandingPageHandler then holds. NewLandingPage
 * picks the style sheet, parses the built-in template, escapes each value for its place, and
 * executes the template on the resulting fields and link list. A failure to parse or execute is
 * returned as the error, so the function yields a handler only for a fully rendered page. Because
 * the template inserts values verbatim, a new placeholder also needs its escaping added in
 * NewLandingPage.
 */
#include "server/landpage.h"

#include <utility>

#include "platform/http/html.h"
#include "server/text_template.h"

namespace server {
namespace {

constexpr std::string_view kTemplateName = "landingPage";

// The placeholder names must match the keys that NewLandingPage fills in, so renaming one means
// changing both places. Name, CSS and Version are fields of the page, while Address and Text
// belong to each item of the Links list. The line break inside the range block comes before the
// list item, which puts each link on a line of its own.
constexpr std::string_view kTemplate = R"(<!DOCTYPE html>
<html>
<head>
    <meta charset="UTF-8">
    <meta name="viewport" content="width=device-width, initial-scale=1.0">
    <link rel="icon" type="image/x-icon" href="/favicon.ico">
    <title>{{.Name}}</title>
    <style>
{{.CSS}}
    </style>
</head>
<body>
    <h1>{{.Name}}</h1>
    <ul>{{range .Links}}
        <li><a href="{{.Address}}">{{.Text}}</a></li>{{end}}
    </ul>
    <p class="version">Version: {{.Version}}</p>
</body>
</html>
)";

// White text on a blue gradient, centred on the screen, with slow looping
// animations; the link cards lift and the links grow under the pointer.
constexpr std::string_view kDefaultCSS = R"(        body {
            font-family: Arial, sans-serif;
            font-size: 18px;
            line-height: 1.8;
            color: #ffffff;
            background: linear-gradient(45deg, #6e7dff, #00b5e2);
            margin: 0;
            padding: 0;
            text-align: center;
            display: flex;
            flex-direction: column;
            justify-content: center;
            align-items: center;
            min-height: 100vh;
            transition: all 0.3s ease-in-out;
            animation: gradientShift 8s infinite alternate ease-in-out;
        }

        h1 {
            font-size: 4.5em;
            font-weight: bold;
            margin: 20px 0;
            color: #fff;
            text-shadow: 3px 3px 15px rgba(0, 0, 0, 0.4);
            animation: bounce 3s infinite ease-in-out;
        }

        ul {
            list-style-type: none;
            padding: 0;
            margin: 50px 0;
            display: flex;
            flex-direction: column;
            align-items: center;
        }

        ul li {
            width: 80%;
            max-width: 600px;
            background: rgba(255, 255, 255, 0.15);
            border-radius: 20px;
            margin: 15px 0;
            padding: 25px;
            font-size: 1.6em;
            backdrop-filter: blur(10px);
            transition: transform 0.4s ease, box-shadow 0.4s ease;
            cursor: pointer;
            animation: float 5s infinite alternate ease-in-out;
        }

        ul li:hover {
            transform: translateY(-5px) scale(1.05);
            box-shadow: 0 10px 30px rgba(0, 0, 0, 0.4);
        }

        a {
            color: #ffffff;
            font-weight: bold;
            font-size: 1.5em;
            padding: 12px 25px;
            border-radius: 12px;
            background: rgba(255, 255, 255, 0.15);
            display: inline-block;
            transition: background 0.3s ease, transform 0.3s ease;
            animation: pulse 3s infinite ease-in-out;
        }

        a:hover {
            background: rgba(255, 255, 255, 0.25);
            transform: scale(1.1);
        }

        p {
            font-size: 1.5em;
            color: #e0e0e0;
            max-width: 800px;
            margin-top: 20px;
            text-align: center;
        }

        p.version {
            font-size: 1.3em;
            color: #f0f0f0;
            margin-top: 50px;
        }

        @media (max-width: 768px) {
            h1 {
                font-size: clamp(1.5em, 9vw, 3.5em);
                overflow-wrap: anywhere;
            }

            ul li {
                width: 90%;
                box-sizing: border-box;
                font-size: 1.4em;
            }
        }

        @keyframes gradientShift {
            0% {
                background: linear-gradient(45deg, #6e7dff, #00b5e2);
            }
            100% {
                background: linear-gradient(45deg, #00b5e2, #6e7dff);
            }
        }

        @keyframes bounce {
            0%, 100% {
                transform: translateY(0);
            }
            50% {
                transform: translateY(-10px);
            }
        }

        @keyframes float {
            0% {
                transform: translateY(0);
            }
            100% {
                transform: translateY(-10px);
            }
        }

        @keyframes pulse {
            0%, 100% {
                transform: scale(1);
            }
            50% {
                transform: scale(1.05);
            }
        })";

// A style sheet as the content of the style element. Character references
// mean nothing there, so HTML escaping would corrupt it; the one danger is an
// end tag, and "<\/" reads the same to CSS ("\/" is an escaped slash) while
// ending nothing in HTML.
std::string StyleSheetText(std::string_view css) {
  std::string out;
  // A lower bound on the result: each "</" in the input adds one byte.
  out.reserve(css.size());
  for (std::size_t i = 0; i < css.size(); ++i) {
    out.push_back(css[i]);
    // The backslash goes in right after the "<", and the next pass copies the slash, so "a</b"
    // becomes "a<\/b". The length test keeps the look-ahead inside the text when "<" is the last
    // character.
    if (css[i] == '<' && i + 1 < css.size() && css[i + 1] == '/') out.push_back('\\');
  }
  return out;
}

}  // namespace

// The view points at a constant with static storage, so it stays valid for the whole run and the
// caller has nothing to free.
std::string_view DefaultLandingPageCSS() { return kDefaultCSS; }

platform::Result<LandingPageHandler> NewLandingPage(std::string css, std::string name,
                                                    std::vector<LandingPageLinks> links,
                                                    std::string version) {
  // The emptiness test runs before css is moved, since the condition is evaluated first. The
  // parameters may be moved from after this statement, so the code below must read the values from
  // config.
  const LandingPageConfig config{
      .CSS = css.empty() ? std::string(kDefaultCSS) : std::move(css),
      .Name = std::move(name),
      .Links = std::move(links),
      .Version = std::move(version),
  };
  // Both arguments are constants, so a failure here comes from the template text and not from the
  // caller's values.
  auto page = TextTemplate::Parse(kTemplateName, kTemplate);
  if (!page) return std::unexpected(page.error());

  // The template engine inserts values as they are; every value is made safe
  // for its place in the page here.
  using platform::http::HtmlEscape;
  TemplateData data;
  // The two kinds of escaping are not interchangeable. The name and version stand in ordinary
  // markup, where "A & B" has to be written "A &amp; B"; the same reference inside the style
  // element would reach the CSS parser undecoded.
  data.fields = {{"CSS", StyleSheetText(config.CSS)},
                 {"Name", HtmlEscape(config.Name)},
                 {"Version", HtmlEscape(config.Version)}};
  // Indexing creates the entry even when there are no links, so the template finds an empty list
  // and not a missing one.
  auto& items = data.lists["Links"];
  for (const LandingPageLinks& link : config.Links) {
    // Each link becomes a data set of its own with no nested lists, and its address is escaped
    // like its text because it lands inside a quoted attribute.
    items.push_back(TemplateData{
        .fields = {{"Address", HtmlEscape(link.Address)}, {"Text", HtmlEscape(link.Text)}},
        .lists = {}});
  }
  auto rendered = page->Execute(data);
  if (!rendered) return std::unexpected(rendered.error());
  // Hands the text over without copying it. The handler keeps no link to the template or the data,
  // so a changed name, link or version needs another call to NewLandingPage.
  return LandingPageHandler(std::move(*rendered));
}

}  // namespace server
