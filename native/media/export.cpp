/*
 * Builds a download file name from an optional title and copies a prepared audio file into the
 * Downloads folder. export_audio checks the id and the extension, looks up the prepared source,
 * creates the folder, opens a new target exclusively and copies into it with copy_all. If closing
 * or copying fails, it removes the target. export_name filters the title code point by code point
 * with ICU's UTF-8 macros. valid_utf8 cleans the returned path. CloseFd closes both descriptors on
 * every return.
 */
#include "media/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "media/cache.h"
#include "base/uuid.h"

namespace lyrafold {

namespace fs = std::filesystem;

namespace {

// True for code points with the Alphabetic property or a numeric general category (decimal digit,
// letter number, other number), so letters and digits of any script pass.
bool alphanumeric(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(const std::string& s) {
    // U8_NEXT advances i past one sequence and sets c negative when it is ill-formed. Valid
    // sequences are copied byte for byte from start to i, and each ill-formed sequence becomes one
    // replacement character.
    std::string out;
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto n = static_cast<std::int32_t>(s.size());
    std::int32_t i = 0;
    while (i < n) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c < 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(s, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
    return out;
}

// Owns one descriptor, with -1 meaning none. Copying is deleted so no two owners can close the
// same descriptor.
class CloseFd {
public:
    explicit CloseFd(int fd) : fd_(fd) {}
    ~CloseFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    CloseFd(const CloseFd&) = delete;
    CloseFd& operator=(const CloseFd&) = delete;
    int get() const { return fd_; }
    // Sets fd_ to -1 before closing, so the destructor never closes again even when this close
    // fails. The result matters for the output file, since close can report a deferred write
    // error.
    bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

private:
    int fd_;
};

// Copies everything from `in` to `out`; in-kernel where the file systems allow it.
bool copy_all(int in, int out) {
    // Starts with copy_file_range. After EXDEV, ENOSYS, EINVAL or EOPNOTSUPP it switches to
    // read/write for the rest. Both offsets are null, so the file positions advance and the
    // fallback continues where the kernel copy stopped.
    bool kernel = true;
    char buf[1 << 16];
    for (;;) {
        if (kernel) {
            // Asks for up to 1 GiB per call; 0 means the input is exhausted.
            ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
            if (n > 0) continue;
            if (n == 0) return true;
            if (errno == EINTR) continue;
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return false;
            kernel = false;
        }
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // write may take less than asked, so the loop repeats until the whole chunk is out,
        // retrying on EINTR.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            done += w;
        }
    }
}

}  // namespace

// Only kept code points count toward the 50, and ill-formed bytes are skipped. Example: "  Ünter:
// Mix!  " keeps "  Ünter Mix  ", which is trimmed to "Ünter Mix".
std::string export_name(const std::optional<std::string>& title, const std::string& uuid, const std::string& extension) {
    std::string kept;
    if (title) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(title->data());
        const auto n = static_cast<std::int32_t>(title->size());
        std::int32_t i = 0;
        int count = 0;
        while (i < n && count < 50) {
            const std::int32_t start = i;
            UChar32 c;
            U8_NEXT(p, i, n, c);
            if (c < 0) continue;
            if (c == ' ' || c == '-' || c == '_' || alphanumeric(c)) {
                kept.append(*title, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
                ++count;
            }
        }
    }
    // Blanks are the only white space that can be kept.
    const auto first = kept.find_first_not_of(' ');
    // When first is not npos, find_last_not_of also finds a non-blank, so the length is at least
    // 1.
    kept = first == std::string::npos ? std::string() : kept.substr(first, kept.find_last_not_of(' ') - first + 1);
    if (kept.empty()) kept = "Mix";
    return "Lyrafold-" + kept + "-" + uuid + "." + extension;
}

Result<std::string> export_audio(const AppHandle& app, PreparedSources& prepared, const std::string& id,
                                 const std::string& extension, const std::optional<std::string>& title) {
    if (!is_uuid(id)) return fail("Ungültige Audio-ID.");
    if (extension != "wav" && extension != "mp3") return fail("Ungültiges Exportformat.");
    auto source = prepared_file(prepared, id, kPreparedMissingForExport);
    if (!source) return Error{source.error()};
    auto downloads = app.downloads_dir();
    if (!downloads) return fail("Download-Ordner nicht verfügbar.");
    std::error_code ec;
    fs::create_directories(*downloads, ec);
    if (ec) return fail(ec.message());

    // A fresh uuid keeps names apart. O_EXCL makes open fail rather than overwrite, and that
    // failure is reported without a retry.
    const fs::path target = *downloads / export_name(title, new_uuid(), extension);
    CloseFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (out.get() < 0) return fail("Download-Datei kann nicht angelegt werden.");
    CloseFd in(::open(source->c_str(), O_RDONLY | O_CLOEXEC));
    // A source that cannot be opened counts as a failed copy.
    const bool copied = in.get() >= 0 && copy_all(in.get(), out.get());
    // out.close() is evaluated first, so the target is always closed before it may be unlinked.
    if (!out.close() || !copied) {
        ::unlink(target.c_str());
        return fail("Nicht genug Platz für den Download.");
    }
    return valid_utf8(target.string());
}

}  // namespace lyrafold
