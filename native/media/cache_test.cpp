/*
 * Tests the address rules, the audio root and the download path end to end. Address cases go
 * through check_source_address with no network at all. Downloads run against a local test server
 * whose answer is chosen by the last path segment of each request, over TLS signed by a test
 * authority that PrepareTest passes as ca_file. Each download test checks the returned id or error
 * text and also what is left in the audio folder and the prepared table, so every failure is shown
 * to leave no file and no entry.
 */
#include "media/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "testing/fixtures.h"
#include "testing/https_server.h"
#include "base/uuid.h"

namespace lyrafold {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpsServer;
using testing::Plan;
using testing::TempDir;
using testing::TestCertificates;
using testing::TestDirs;

// The constant in cache.cpp sits in an unnamed namespace, so the exact text is repeated here and
// must follow any change there.
constexpr const char* kNotAllowed = "Nur private HTTPS-Audioadressen dieses Servers sind erlaubt.";

// Sorting makes comparisons independent of directory order. The throwing directory_iterator makes
// the test fail if the folder does not exist.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Each case gives the address, the origin and the expected text, or nullptr for acceptance.
// Failures come from three checks: parsing the url, parsing the origin, and then the combined
// origin, scheme, path and credentials test, which shares one text.
TEST(SourceAddress, RulesInOrder) {
    const std::string origin = "https://abc.example.co";
    const std::string sign = "/storage/v1/object/sign/songs/a.mp3?token=x.y.z";
    struct Case {
        std::string url, origin;
        const char* error;  // nullptr: accepted
    };
    // The accepted variants show that an explicit :443, a trailing slash on the origin and
    // upper-case host letters still count as the same origin, while :8443 does not.
    const Case cases[] = {
        {origin + sign, origin, nullptr},
        {"https://abc.example.co:443" + sign, origin, nullptr},
        {origin + sign, "https://abc.example.co:443/", nullptr},
        {"https://ABC.Example.CO" + sign, origin, nullptr},
        {"/storage/v1/object/sign/a", origin, "Ungültige Audio-Adresse."},
        {"not a url", origin, "Ungültige Audio-Adresse."},
        {origin + sign, "abc.example.co", "Ungültiger Server."},
        {"http://abc.example.co" + sign, "http://abc.example.co", kNotAllowed},
        // Plain http only from a service on this machine.
        {"http://127.0.0.1:54321" + sign, "http://127.0.0.1:54321", nullptr},
        {"http://127.8.9.10" + sign, "http://127.8.9.10:80", nullptr},
        {"http://LOCALHOST:8000" + sign, "http://localhost:8000", nullptr},
        {"http://[::1]:9000" + sign, "http://[::1]:9000", nullptr},
        {"http://127.0.0.1:54321" + sign, "https://127.0.0.1:54321", kNotAllowed},
        {"http://128.0.0.1" + sign, "http://128.0.0.1", kNotAllowed},
        {"http://10.0.0.1" + sign, "http://10.0.0.1", kNotAllowed},
        {"http://0.0.0.0:54321" + sign, "http://0.0.0.0:54321", kNotAllowed},
        {"http://[::2]" + sign, "http://[::2]", kNotAllowed},
        {"http://localhost.evil.net" + sign, "http://localhost.evil.net", kNotAllowed},
        {"http://127.0.0.1.evil.net" + sign, "http://127.0.0.1.evil.net", kNotAllowed},
        {"http://user@127.0.0.1" + sign, "http://127.0.0.1", kNotAllowed},
        {"http://127.0.0.1/storage/v1/object/public/a", "http://127.0.0.1", kNotAllowed},
        {"http://abc.example.co" + sign, origin, kNotAllowed},
        {"https://evil.example.co" + sign, origin, kNotAllowed},
        {"https://abc.example.co.evil.net" + sign, origin, kNotAllowed},
        {"https://abc.example.co:8443" + sign, origin, kNotAllowed},
        {origin + "/storage/v1/object/public/songs/a.mp3", origin, kNotAllowed},
        {origin + "/storage/v1/object/sign", origin, kNotAllowed},
        {origin + "/storage/v1/object/sign/../../../auth/v1/user", origin, kNotAllowed},
        // Dots written as escapes are dot segments too; a server reads them so.
        {origin + "/storage/v1/object/sign/%2e%2e/%2E%2e/%2e./auth/v1/user", origin, kNotAllowed},
        {origin + "/storage/v1/object/sign/.%2E/x", origin, kNotAllowed},
        {origin + "/storage/v1/object/sign/a/%2e%2e/../x", origin, kNotAllowed},
        {origin + "/storage/v1/object/sign/songs/%2e%2e/a.mp3?token=%2e%2e", origin, nullptr},
        {origin + "/storage/v1/object/sign/songs/%2e/a%2e%2e.mp3", origin, nullptr},
        {"https://user@abc.example.co" + sign, origin, kNotAllowed},
        {"https://user:pw@abc.example.co" + sign, origin, kNotAllowed},
        {"https://:pw@abc.example.co" + sign, origin, kNotAllowed},
        {"ftp://abc.example.co" + sign, origin, kNotAllowed},
        {"lyrafold://abc.example.co" + sign, origin, kNotAllowed},
    };
    // ASSERT_FALSE stops at a wrongly accepted case before error() is read from a success.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " | " + c.origin);
        auto r = check_source_address(c.url, c.origin);
        if (!c.error) {
            EXPECT_TRUE(r) << r.error();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

// The first call creates data/app/audio. Widening it to 0755 and calling root again shows that
// permissions are replaced on every call, not only at creation.
TEST(AudioRoot, CreatedOnDemandAndOwnerOnly) {
    TempDir dir;
    TestDirs app(dir / "data" / "app", "");
    auto r = root(app);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, dir / "data" / "app" / "audio");
    fs::permissions(*r, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
    ASSERT_TRUE(root(app));
    EXPECT_EQ(fs::status(*r).permissions() & fs::perms::all, fs::perms::owner_all);

    // A regular file where the data folder should be makes create_directories fail, and
    // cleanup_cache passes that failure on.
    testing::write_bytes(dir / "file", std::vector<std::uint8_t>{1});
    TestDirs blocked(dir / "file", "");
    EXPECT_FALSE(root(blocked));
    EXPECT_FALSE(cleanup_cache(blocked));
}

// ----------------------------------------------------------------------------------------
// Downloads against a loopback HTTPS server with a test-only authority.

struct PrepareTest : ::testing::Test {
    // Certificates are made once for the suite and shared by every test's server. They are deleted
    // in TearDownTestSuite, after the last test's server is gone.
    static void SetUpTestSuite() {
        certs_dir = new TempDir;
        certs = new TestCertificates(TestCertificates::make(certs_dir->path()));
    }
    static void TearDownTestSuite() {
        delete certs;
        delete certs_dir;
    }
    static inline TempDir* certs_dir = nullptr;
    static inline TestCertificates* certs = nullptr;

    TempDir dir;
    TestDirs app{dir / "data", ""};
    PreparedSources prepared;
    // Each test gets its own temporary data folder, an empty table and its own server, which asks
    // plan_for how to answer every request.
    HttpsServer server{*certs, [](const std::string& target) { return plan_for(target); }};

    // The request target names the answer: /storage/v1/object/sign/<case>?…
    static Plan plan_for(const std::string& target) {
        // Takes the text between the last slash and the question mark; for example,
        // /storage/v1/object/sign/songs/ok?token=abc.def gives ok. Without a question mark, find
        // returns npos and substr takes the rest of the target.
        const std::string name = target.substr(target.rfind('/') + 1, target.find('?') - target.rfind('/') - 1);
        if (name == "ok") return testing::plain(200, 100'000);
        if (name == "empty") return testing::plain(200, 0);
        // 400, 404 and 500 all map to the same expired-link text in on_head.
        if (name == "expired") return testing::plain(400, 60);
        if (name == "gone") return testing::plain(404, 0);
        if (name == "broken") return testing::plain(500, 10);
        // A 302 whose Location points at a valid case; the downloader must store this answer
        // rather than follow it.
        if (name == "moved") return testing::plain(302, 1234, "Location: /storage/v1/object/sign/ok\r\n");
        if (name == "declared-big" || name == "declared-limit") {
            // Declares kMaxSourceBytes or one byte more. With cut_after at 0 the body breaks off
            // at once, so neither case sends 220 MB.
            Plan p = testing::plain(200, kMaxSourceBytes + (name == "declared-big" ? 1 : 0));
            p.cut_after = 0;
            return p;
        }
        if (name == "limit" || name == "over") {
            // No declared length: the limit must hold on the bytes received.
            Plan p;
            // There is no Content-Length, only Connection: close, so the declared-length check in
            // on_head cannot fire and the body ends when the server closes.
            p.head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
            p.body_bytes = kMaxSourceBytes + (name == "over" ? 1 : 0);
            return p;
        }
        if (name == "cut") {
            Plan p = testing::plain(200, 100'000);
            p.cut_after = 50'000;
            return p;
        }
        // Both stalls of 3 s are far longer than the 300 ms limit the failure test sets: one
        // before the head, one in the middle of the body.
        if (name == "slow-head") {
            Plan p = testing::plain(200, 10);
            p.stall_before_head_ms = 3'000;
            return p;
        }
        if (name == "slow-body") {
            Plan p = testing::plain(200, 100'000);
            p.cut_after = 20'000;
            p.stall_after_cut_ms = 3'000;
            return p;
        }
        // Unknown names get a 418 with no body, which on_head rejects with the expired-link text.
        return testing::plain(418, 0);
    }

    std::string url(const std::string& name) const {
        return server.origin() + "/storage/v1/object/sign/songs/" + name + "?token=abc.def";
    }
    // Fills in the test authority unless the caller chose a CA file.
    Result<std::string> prepare(const std::string& name, DownloadOptions options = {}) {
        if (options.ca_file.empty()) options.ca_file = certs->ca;
        return prepare_source(app, prepared, url(name), server.origin(), options);
    }
    fs::path audio() { return dir / "data" / "audio"; }

    // The ASSERT inside the loop stops at the first wrong byte and prints its index.
    void expect_body(const fs::path& file, std::uint64_t size) {
        ASSERT_EQ(fs::file_size(file), size);
        const auto bytes = testing::read_bytes(file);
        for (std::uint64_t i = 0; i < size; ++i) ASSERT_EQ(bytes[i], testing::body_byte(i)) << i;
    }
};

TEST_F(PrepareTest, DownloadsRegistersAndReleases) {
    auto id = prepare("ok");
    ASSERT_TRUE(id) << id.error();
    EXPECT_TRUE(is_uuid(*id));
    auto file = prepared_file(prepared, *id);
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(*file, audio() / ("cache-" + *id + ".audio"));
    expect_body(*file, 100'000);

    // The same address again: a second id and file; releasing one keeps the other.
    auto second = prepare("ok");
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *id);
    // Releasing deletes the file at once. Afterwards both missing texts appear, each chosen by its
    // caller, and repeated or unknown releases still succeed.
    ASSERT_TRUE(release_source(prepared, *id));
    EXPECT_FALSE(fs::exists(*file));
    EXPECT_EQ(prepared_file(prepared, *id).error(), "Audio bitte erneut laden.");
    EXPECT_EQ(prepared_file(prepared, *id, kPreparedMissingForExport).error(), "Audio bitte zuerst laden.");
    EXPECT_TRUE(release_source(prepared, *id));
    EXPECT_TRUE(release_source(prepared, "never-prepared"));
    auto other = prepared_file(prepared, *second);
    ASSERT_TRUE(other);
    expect_body(*other, 100'000);

    // A redirect is the final answer: its own body is stored, nothing is followed.
    const int before = server.requests();
    auto moved = prepare("moved");
    ASSERT_TRUE(moved) << moved.error();
    expect_body(*prepared_file(prepared, *moved), 1234);
    // A single extra request shows the redirect was not followed.
    EXPECT_EQ(server.requests(), before + 1);

    // A zero-length body still produces a registered, empty file through the fallback creation in
    // prepare_source.
    auto empty = prepare("empty");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(fs::file_size(*prepared_file(prepared, *empty)), 0u);
}

// After each failure the audio folder must be empty. Either DownloadFile deleted the partial file,
// or the head check stopped the transfer before creating one.
TEST_F(PrepareTest, FailuresLeaveNoFile) {
    struct Case {
        const char* name;
        const char* error;
        std::chrono::milliseconds limit = kDownloadTimeLimit;
    };
    // The time-limited cases stall 3 s against a 300 ms limit. libcurl's timeout shows up as the
    // interrupted text, not a text of its own.
    const Case cases[] = {
        {"expired", "Audio-Link abgelaufen. Bitte erneut laden."},
        {"gone", "Audio-Link abgelaufen. Bitte erneut laden."},
        {"broken", "Audio-Link abgelaufen. Bitte erneut laden."},
        {"declared-big", "Audio-Datei zu groß."},
        // A declared length of exactly the limit passes the head; the body then breaks off.
        {"declared-limit", "Audio-Download unterbrochen."},
        {"cut", "Audio-Download unterbrochen."},
        {"slow-head", "Audio-Download unterbrochen.", 300ms},
        {"slow-body", "Audio-Download unterbrochen.", 300ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // {c.limit, {}} leaves ca_file empty, so prepare supplies the test authority.
        auto r = prepare(c.name, {c.limit, {}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_TRUE(names_in(audio()).empty());
    }
    // No failed download registers an id.
    EXPECT_TRUE(prepared.lock().value()->empty());
}

// Without a declared length the limit is enforced in write_cb. One byte over fails and leaves
// nothing behind, while exactly kMaxSourceBytes succeeds.
TEST_F(PrepareTest, SizeLimitOnReceivedBytesIsExact) {
    auto over = prepare("over");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "Audio-Datei zu groß.");
    EXPECT_TRUE(names_in(audio()).empty());

    auto limit = prepare("limit");
    ASSERT_TRUE(limit) << limit.error();
    EXPECT_EQ(fs::file_size(*prepared_file(prepared, *limit)), kMaxSourceBytes);
    // Releasing deletes the 220 MB file right away.
    ASSERT_TRUE(release_source(prepared, *limit));
}

// Each address fails the check. The http form differs in scheme from the https origin, and the
// localhost form, as the expectation shows, counts as another origin than server.origin(). The
// public path misses the signed prefix, and the last two carry credentials.
TEST_F(PrepareTest, RejectedAddressesMakeNoRequest) {
    const std::string o = server.origin();
    const std::string host_port = o.substr(std::string("https://").size());
    const std::string path = "/storage/v1/object/sign/songs/ok?token=a";
    const std::string urls[] = {
        "http://" + host_port + path,
        "https://localhost:" + std::to_string(server.port()) + path,
        o + "/storage/v1/object/public/songs/ok",
        "https://user:pw@" + host_port + path,
        "https://user@" + host_port + path,
    };
    for (const auto& u : urls) {
        SCOPED_TRACE(u);
        auto r = prepare_source(app, prepared, u, o, {kDownloadTimeLimit, certs->ca});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), kNotAllowed);
    }
    // Zero requests and no audio folder show that the address check runs before both root and
    // libcurl.
    EXPECT_EQ(server.requests(), 0);
    EXPECT_FALSE(fs::exists(audio()));
}

// Built without certificates, the server answers plain http, which the address rules accept only
// from a loopback host, so no ca_file is passed.
TEST(PlainHttpPrepare, DownloadsFromALoopbackService) {
    TempDir dir;
    TestDirs app{dir / "data", ""};
    PreparedSources prepared;
    HttpsServer server{[](const std::string& target) {
        return target.find("/expired") != std::string::npos ? testing::plain(403, 10) : testing::plain(200, 5000);
    }};
    const std::string path = "/storage/v1/object/sign/songs/";
    auto id = prepare_source(app, prepared, server.origin() + path + "ok?token=a", server.origin());
    ASSERT_TRUE(id) << id.error();
    auto file = prepared_file(prepared, *id);
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(fs::file_size(*file), 5000u);
    EXPECT_EQ(testing::read_bytes(*file)[4999], testing::body_byte(4999));
    auto expired = prepare_source(app, prepared, server.origin() + path + "expired", server.origin());
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error(), "Audio-Link abgelaufen. Bitte erneut laden.");
    // The same service named by another address of this machine is another origin.
    const std::string port = std::to_string(server.port());
    auto other = prepare_source(app, prepared, "http://localhost:" + port + path + "ok", server.origin());
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), kNotAllowed);
    // Two requests were made, ok and expired; the localhost address was refused before any
    // request.
    EXPECT_EQ(server.requests(), 2);
}

// Without ca_file, libcurl uses its default roots and the TLS handshake fails before any head
// arrives. The result is the interrupted text and no file.
TEST_F(PrepareTest, ServerCertificateIsVerified) {
    // Without the test authority the certificate chains to no trusted root.
    auto r = prepare_source(app, prepared, url("ok"), server.origin());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Audio-Download unterbrochen.");
    EXPECT_TRUE(names_in(audio()).empty());
}

// Four downloads of the same address at once must end with four distinct ids and four table
// entries, each added under the shared lock.
TEST_F(PrepareTest, ConcurrentPreparations) {
    std::vector<std::future<Result<std::string>>> runs;
    for (int i = 0; i < 4; ++i) runs.push_back(std::async(std::launch::async, [this] { return prepare("ok"); }));
    std::set<std::string> ids;
    for (auto& f : runs) {
        auto r = f.get();
        ASSERT_TRUE(r) << r.error();
        ids.insert(*r);
    }
    EXPECT_EQ(ids.size(), 4u);
    EXPECT_EQ(prepared.lock().value()->size(), 4u);
}

// Leaving the lock's scope by an exception breaks the lock, as the expectations below show. From
// then on, every table access reports the locked-storage text.
TEST_F(PrepareTest, BrokenTableLock) {
    try {
        auto held = prepared.lock();
        throw std::runtime_error("holder fails");
    } catch (const std::runtime_error&) {
    }
    // The download itself takes no lock and completes; only registration fails. Because finish
    // already succeeded, the file is kept.
    auto r = prepare("ok");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Audio-Speicher gesperrt.");
    // The finished file stays, unregistered, for the start-up clean-up.
    EXPECT_EQ(names_in(audio()).size(), 1u);
    EXPECT_EQ(release_source(prepared, "x").error(), "Audio-Speicher gesperrt.");
    EXPECT_EQ(prepared_file(prepared, "x").error(), "Audio-Speicher gesperrt.");
}

}  // namespace
}  // namespace lyrafold
