#pragma once

#include <string>

namespace server {

// The program's icon, built in: one 32 x 32 image at 32 bits per pixel in the
// Windows icon format, 4,286 bytes. A rounded square in the landing page's
// blue gradient with a white bar chart on it.
const std::string& FaviconBytes();

}  // namespace server
