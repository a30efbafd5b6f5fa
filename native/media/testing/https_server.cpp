/*
 * Runs a small HTTP or HTTPS server for tests on a free loopback port, with each reply scripted by
 * a Planner that turns the request target into a Plan. TestCertificates::make calls openssl to
 * build a throwaway CA and a server certificate for localhost and 127.0.0.1. Passing those to the
 * constructor turns on TLS; the other constructor serves plain TCP. Construction binds the socket
 * and starts an acceptor thread, which starts one worker thread per connection to read the request
 * head, ask the planner, and write the head and a generated body, optionally stalling or cutting
 * it short. The destructor sets stopping_, which every loop and wait polls, then joins all threads
 * before freeing the TLS context.
 */
#include "media/testing/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "media/testing/fixtures.h"

namespace lyrafold::testing {

namespace fs = std::filesystem;

// dir must already exist; ca.key, server.csr and san.ext are also left in it. The three commands
// are joined with && so the first failure stops the rest, and a non-zero result from run throws.
TestCertificates TestCertificates::make(const fs::path& dir) {
    TestCertificates c{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    // Single quotes keep a path that contains spaces as one shell word.
    const auto q = [](const fs::path& p) { return "'" + p.string() + "'"; };
    std::ofstream(dir / "san.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    const std::string cmd =
        "openssl req -x509" + ec + "-keyout " + q(dir / "ca.key") + " -out " + q(c.ca) + " -days 2 -subj '/CN=Lyrafold Test CA' 2>/dev/null && " +
        "openssl req" + ec + "-keyout " + q(c.key) + " -out " + q(dir / "server.csr") + " -subj /CN=localhost 2>/dev/null && " +
        "openssl x509 -req -in " + q(dir / "server.csr") + " -CA " + q(c.ca) + " -CAkey " + q(dir / "ca.key") +
        " -CAcreateserial -out " + q(c.cert) + " -days 2 -extfile " + q(dir / "san.ext") + " 2>/dev/null";
    if (run(cmd) != 0) throw std::runtime_error("could not make test certificates");
    return c;
}

// serve appends only the final CRLF, so each line in extra_headers must end in CRLF. For example,
// plain(206, 10, "X: y\r\n") gives a head ending "close\r\nX: y\r\n" and a 10-byte body.
Plan plain(int status, std::uint64_t body_bytes, const std::string& extra_headers) {
    Plan p;
    p.head = "HTTP/1.1 " + std::to_string(status) + " Test\r\nContent-Length: " + std::to_string(body_bytes) +
             "\r\nConnection: close\r\n" + extra_headers;
    p.body_bytes = body_bytes;
    return p;
}

HttpsServer::HttpsServer(const TestCertificates& certs, Planner planner) : planner_(std::move(planner)) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, certs.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, certs.key.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("could not set up the test TLS context");
    // ctx_ is set only after both the certificate and the key load, and a non-null ctx_ is what
    // makes serve speak TLS.
    ctx_ = ctx;
    listen_on_loopback();
}

// ctx_ stays null here, so every connection is served as plain TCP.
HttpsServer::HttpsServer(Planner planner) : planner_(std::move(planner)) { listen_on_loopback(); }

void HttpsServer::listen_on_loopback() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The zeroed port asks the kernel for any free port, and getsockname reads the chosen one back
    // into port_.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("could not listen on loopback");
    port_ = ntohs(addr.sin_port);
    // The thread starts last, so port_ is already set when the first connection can arrive.
    acceptor_ = std::thread([this] { accept_loop(); });
}

// Shutting down the listening socket wakes the blocked accept4. The acceptor is joined before
// workers_ is taken, so no worker can be added after the swap.
HttpsServer::~HttpsServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
    // The context is freed only after every worker, each of which may hold an SSL object made from
    // it, has ended.
    if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

// A failed accept is retried unless a stop is under way. Each connection gets its own thread, kept
// in workers_ for the destructor to join.
void HttpsServer::accept_loop() {
    while (!stopping_) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_) return;
            continue;
        }
        std::lock_guard lock(mutex_);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

// Sleeps in 5 ms steps, so a stall notices stopping_ within about 5 ms. A false result tells serve
// to close without sending more.
bool HttpsServer::wait_ms(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (stopping_) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !stopping_;
}

void HttpsServer::serve(int fd) {
    SSL* ssl = ctx_ ? SSL_new(static_cast<SSL_CTX*>(ctx_)) : nullptr;
    if (ssl) SSL_set_fd(ssl, fd);
    // Every exit path below ends with exactly one call to this, which frees the SSL object before
    // closing the descriptor.
    auto done = [&] {
        if (ssl) SSL_free(ssl);
        ::close(fd);
    };
    auto receive = [&](char* buf, int n) { return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(::read(fd, buf, n)); };
    auto send_all = [&](const void* data, int n) {
        // Under TLS the buffer goes out in one SSL_write. The plain branch loops over partial
        // sends, and MSG_NOSIGNAL turns a closed peer into a failed send instead of a SIGPIPE.
        if (ssl) return SSL_write(ssl, data, n) > 0;
        for (const char* p = static_cast<const char*>(data); n > 0;) {
            const ssize_t w = ::send(fd, p, static_cast<std::size_t>(n), MSG_NOSIGNAL);
            if (w <= 0) return false;
            p += w;
            n -= static_cast<int>(w);
        }
        return true;
    };
    if (ssl && SSL_accept(ssl) != 1) return done();
    std::string request;
    char buf[4096];
    // Reads until the blank line that ends the head, or until 64 KiB have arrived; a request body
    // is never read. If the peer closes first, no reply is sent.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        int n = receive(buf, sizeof buf);
        if (n <= 0) return done();
        request.append(buf, static_cast<std::size_t>(n));
    }
    ++requests_;
    // The target is the text between the first two spaces, so "GET /a.mp3 HTTP/1.1" yields
    // "/a.mp3".
    const auto sp1 = request.find(' ');
    const auto sp2 = request.find(' ', sp1 + 1);
    const Plan plan = planner_(request.substr(sp1 + 1, sp2 - sp1 - 1));

    if (plan.stall_before_head_ms > 0 && !wait_ms(plan.stall_before_head_ms)) return done();
    const std::string head = plan.head + "\r\n";
    if (!send_all(head.data(), static_cast<int>(head.size()))) return done();
    // cut_after caps what is sent below the advertised Content-Length. With body_bytes 1000 and
    // cut_after 300, the head promises 1000 bytes but only 300 follow.
    const std::uint64_t send = plan.cut_after ? std::min(*plan.cut_after, plan.body_bytes) : plan.body_bytes;
    std::vector<std::uint8_t> chunk(1 << 16);
    for (std::uint64_t sent = 0; sent < send && !stopping_;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), send - sent));
        // Each byte comes from body_byte of its absolute offset, so the content does not depend on
        // the 64 KiB chunk boundaries.
        for (std::size_t i = 0; i < n; ++i) chunk[i] = body_byte(sent + i);
        if (!send_all(chunk.data(), static_cast<int>(n))) return done();
        sent += n;
    }
    // After a cut the connection can be held open for a while before it is closed.
    if (plan.cut_after && plan.stall_after_cut_ms > 0) wait_ms(plan.stall_after_cut_ms);
    // Only a complete reply ends with a TLS shutdown; a cut one is closed without it.
    if (!plan.cut_after && ssl) SSL_shutdown(ssl);
    done();
}

}  // namespace lyrafold::testing
