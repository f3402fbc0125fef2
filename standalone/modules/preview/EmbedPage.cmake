# Writes OUTPUT, a C++ source whose PreviewPageHtml() returns the bytes of INPUT.
file(READ "${INPUT}" content HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.new"
"// Made at build time from PreviewPage.html: do not edit.
#include \"standalone/modules/preview/PreviewPage.h\"

namespace brevan::preview {

namespace {
const unsigned char Page[] = {
${bytes}};
}  // namespace

std::string_view PreviewPageHtml() { return {reinterpret_cast<const char*>(Page), sizeof Page}; }

}  // namespace brevan::preview
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
