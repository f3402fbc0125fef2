// The preview's page: one HTML file with its style and script, compiled into the tool.
#pragma once

#include <string_view>

namespace brevan::preview {

std::string_view PreviewPageHtml();

}  // namespace brevan::preview
