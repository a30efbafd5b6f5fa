// The user interface's files, Brotli-compressed into the program at build time and served
// decompressed under the app's origin.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace lyrafold {

struct EmbeddedFile {
    std::string_view path;          // "/index.html", "/assets/index-3f2a.js", …
    std::string_view content_type;  // "text/html; charset=utf-8", …
    const unsigned char* data;      // Brotli stream
    std::size_t size;
    std::size_t original_size;
};

// The files of the UI build this program was built with.
std::span<const EmbeddedFile> embedded_ui_files();

// nullptr when no file has that path.
const EmbeddedFile* find_file(std::span<const EmbeddedFile> files, std::string_view path);

Result<std::string> decompress(const EmbeddedFile& file);

}  // namespace lyrafold
