/*
 * Finds an embedded file by exact path with a linear scan and inflates its Brotli stream into a
 * buffer sized from the recorded original length.
 */
#include "shell/ui_files.h"

#include <brotli/decode.h>

namespace lyrafold {

const EmbeddedFile* find_file(std::span<const EmbeddedFile> files, std::string_view path) {
    for (const auto& f : files)
        if (f.path == path) return &f;
    return nullptr;
}

Result<std::string> decompress(const EmbeddedFile& file) {
    std::string out(file.original_size, '\0');
    std::size_t size = out.size();
    auto r = BrotliDecoderDecompress(file.size, file.data, &size, reinterpret_cast<std::uint8_t*>(out.data()));
    // A stream that decodes to any length other than the recorded one is rejected, with the file's
    // path in the message.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || size != file.original_size)
        return fail("Eingebettete Datei beschädigt: " + std::string(file.path));
    return out;
}

}  // namespace lyrafold
