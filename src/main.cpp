// quorrel-helper: serves one per-user cache directory to local clients over loopback HTTP.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "concurrency/blocking_pool.hpp"
#include "http/server.hpp"
#include "requests/dispatch.hpp"
#include "sys/allocator.hpp"
#include "sys/fs.hpp"
#include "sys/log.hpp"
#include "sys/memory_reserve.hpp"
#include "sys/net.hpp"
#include "sys/paths.hpp"
#include "sys/roots.hpp"
#include "sys/signals.hpp"
#include "sys/stop_watch.hpp"
#include "sys/version.hpp"
#include "text/options.hpp"
#include "tls/credentials.hpp"
#include "tls/stream.hpp"

namespace qh {

namespace {

Result<std::string> cacheDir() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0')
        return Result<std::string>::fail(Error{"$HOME is not defined"});
    return Result<std::string>::ok(
        cleanPath(std::string(home) + "/Library/Application Support/Quorrel/Cache"));
}

// The cache directory, made if missing, as the root every request is judged against: its
// physical form, so that a root reached through a link is not refused for being one. The
// path it was formed as, where that differs, is kept too: clients may name the root that way.
std::string cacheRoot(std::vector<std::string>& alsoNamed) {
    auto root = cacheDir();
    if (!root)
        fatal("cache dir: " + root.err->message);
    // The path comes from the environment: escaped as client text is, it stays on one line.
    if (auto err = mkdirAll(root.value, 0755))
        fatal("mkdir cache: " + escapeControls(err->message));
    std::string allowed = root.value;
    if (auto abs = makeAbsolute(root.value)) {
        if (auto resolved = resolveLinks(cleanPath(abs.value)))
            allowed = cleanPath(resolved.value);
        if (cleanPath(abs.value) != allowed)
            alsoNamed.push_back(cleanPath(abs.value));
    }
    return allowed;
}

// The sockets a supervisor handed over, or else our own on the loopback.
std::vector<Listener> openListeners() {
    std::vector<Listener> listeners = inheritedListener();
    for (const Listener& l : listeners)
        logLineAndWait("launchd-activated on " + escapeControls(l.addrText) + " (build " +
                       std::string(buildVersion) + ")");
    if (!listeners.empty())
        return listeners;
    auto bound = listenLoopback(standalonePort);
    if (!bound)
        fatal("bind 127.0.0.1:" + std::to_string(standalonePort) + ": " + bound.err->message);
    listeners.push_back(std::move(bound.value));
    logLineAndWait("standalone bind on 127.0.0.1:" + std::to_string(standalonePort) + " (build " +
                   std::string(buildVersion) + ")");
    // Where "localhost" is ::1 first, a client would otherwise be refused. The IPv4 socket is
    // the one the service cannot do without; a system without an IPv6 loopback only loses this
    // one.
    auto bound6 = listenLoopback6(standalonePort);
    if (bound6) {
        listeners.push_back(std::move(bound6.value));
        logLineAndWait("standalone bind on [::1]:" + std::to_string(standalonePort));
    } else {
        logLineAndWait("serving IPv4 only: " + bound6.err->message);
    }
    return listeners;
}
}  // namespace

// The certificate is read, and renewed when it is due, once at start: a start stays a matter of
// milliseconds, and the context every TLS connection shares is made once. Without one the
// service serves plain HTTP, as it did before it had TLS, and says so once.
std::unique_ptr<tls::ServerContext> prepareTls(const std::string& home) {
    tls::Prepared prepared;
    try {
        prepared = tls::prepareForServing(tls::folderUnder(home), std::chrono::system_clock::now());
    } catch (const std::exception& e) {
        prepared.note = e.what();
    }
    if (!prepared.credentials) {
        logLine("plain HTTP only: " +
                escapeControls(prepared.note.empty() ? "no TLS certificate" : prepared.note));
        return nullptr;
    }
    if (!prepared.note.empty())
        logLine("tls: " + escapeControls(prepared.note));
    auto made =
        tls::ServerContext::make(prepared.credentials->chainPem, prepared.credentials->keyPem);
    if (!made) {
        logLine("plain HTTP only: " + escapeControls(made.err->message));
        return nullptr;
    }
    return std::move(made.value);
}

int run(int argc, char** argv) {
    std::string prog = argc > 0 ? argv[0] : std::string(programName);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    OptionsOutcome opts = parseOptions(prog, args);
    if (!opts.run) {
        std::fputs(opts.errText.c_str(), stderr);
        return opts.exitCode;
    }
    if (opts.version) {
        std::string line = std::string(programName) + " " + std::string(buildVersion) + " " +
                           std::string(platformPair) + "\n";
        std::fputs(line.c_str(), stdout);
        return 0;
    }

    // Before anything else touches the TLS library.
    tls::initLibrary();
    noteInheritedStopSignals();
    ignoreSignalsOfFailedWrites();
    ignoreUnusedSignals();
    // Before any thread starts, so that every thread inherits the block.
    holdStopSignals();
    tuneAllocator();
    keepMemoryReserve();
    prepareLoopThread();
    if (auto err = startLogWriter())
        fatal("log: " + err->message);

    allowedRoots = {cacheRoot(rootsAlsoNamed)};

    configureLog();
    if (auto err = raiseDescriptorLimit())
        logLine("descriptor limit: " + err->message);

    // What the service needs for its whole life is taken now: refused later, inside a
    // request, it could only leave the service alive and unable to answer.
    if (auto err = startBlockingPool())
        fatal("blocking pool: " + err->message);

    const Result<int> stopSignalsFd = startStopWatch();
    if (!stopSignalsFd)
        fatal("stop watch: " + stopSignalsFd.err->message);

    const std::vector<Listener> listeners = openListeners();
    const std::unique_ptr<tls::ServerContext> tlsContext = prepareTls(std::getenv("HOME"));

    if (auto err = serve(listeners, dispatch, stopSignalsFd.value, tlsContext.get()))
        fatal("serve: " + escapeControls(err->message));
    stopLogWriter();
    // Stopped cleanly: every connection has ended. The pool's threads may still be flushing a
    // file that a cut-short write left (its data is the kernel's now); static destructors must
    // not run underneath them.
    std::_Exit(0);
}

}  // namespace qh

int main(int argc, char** argv) {
    return qh::run(argc, argv);
}
