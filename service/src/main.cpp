// kestrune-service: the maker's web service, run locally.
//   kestrune-service [--listen HOST:PORT] [--db FILE|postgresql://…] [--files DIR] [--public-url
//   URL] [--threads N]
//                    [--tls-cert FILE --tls-key FILE] [--max-connections N]
//                    [--max-connections-per-peer N] [--trusted-proxy ADDR]...
//                    [--workers N] [--db-connections N]
// --db names an SQLite file, or a PostgreSQL database (a libpq URI) that several instances share.
// Prints "listening on http://HOST:PORT" (https with TLS) once it accepts connections (port 0
// picks one). HOST may be a name; an IPv6 address is written in brackets. Behind a proxy (each
// --trusted-proxy), the client is the right-most address of X-Forwarded-For that is no proxy.
// --workers: threads that run the requests which use the database (a request that writes
// waits for the commit of its group of writes without holding one); --db-connections:
// database connections at most.
//   kestrune-service --db FILE --list-tickets
// Lists every support ticket, newest first: its number as the customer sees it ("#3"), its
// status, its last change, its id, its installation and its subject.
//   kestrune-service --db FILE --reply-ticket TICKET TEXT
// Answers a support ticket as staff (the ticket becomes "replied") and exits. TICKET is the
// ticket's id, or its number as the support screen shows it ("#3" or "3") when only one
// installation has a ticket of that number.
#include <sodium.h>

#include <pthread.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app.hpp"

namespace {

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "kestrune-service: " << why << "\n"
            << "usage: kestrune-service [--listen HOST:PORT] [--db FILE|postgresql://...] [--files "
               "DIR] [--public-url URL] "
               "[--threads N]\n"
            << "                        [--tls-cert FILE --tls-key FILE] [--max-connections N] "
               "[--max-connections-per-peer N]\n"
            << "                        [--trusted-proxy ADDR]...\n"
            << "                        [--workers N] [--db-connections N]\n"
            << "       kestrune-service --db FILE --list-tickets\n"
            << "       kestrune-service --db FILE --reply-ticket TICKET-ID|#NUMBER TEXT\n";
  std::exit(2);
}

// A whole decimal number from 1 to `max`, or the usage message.
unsigned long count_arg(const std::string& name, const std::string& text, unsigned long max) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    usage(name + " needs a number");
  unsigned long n = std::stoul(text);
  if (n < 1 || n > max) usage(name + " needs a number from 1 to " + std::to_string(max));
  return n;
}

// Every connection holds a descriptor: the process takes all it may have. Its limit, after that.
std::size_t raise_descriptor_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    getrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<std::size_t>(lim.rlim_cur);
}

// The default cap: the descriptors left after some for the database and the files being served.
std::size_t descriptor_budget(std::size_t limit) {
  constexpr std::size_t kReserve = 64;
  return limit > 2 * kReserve ? limit - kReserve : limit / 2;
}

// The service's parts over one database, with every area's tables and routes installed.
struct Service {
  std::unique_ptr<kestrune::service::Store> db;
  kestrune::service::Router router;
  kestrune::service::Config config;
  kestrune::service::Context ctx{*db, router, config};
  std::unique_ptr<kestrune::service::Server> server;  // only when given an endpoint
  std::string base;                                   // the address the server listens at

  // With `listen`, the server binds there first (an empty public_url becomes its address).
  Service(const std::string& db_path, kestrune::service::Config settings,
          const std::optional<kestrune::service::ListenAddress>& listen = {},
          kestrune::service::ServerOptions options = {},
          const kestrune::service::StoreOptions& store_options = {})
      : db(kestrune::service::open_store(db_path, store_options)), config(std::move(settings)) {
    if (listen) {
      const bool tls = options.tls.has_value();
      options.store_inline = db->reads_at_once();
      server = std::make_unique<kestrune::service::Server>(router, listen->host, listen->port,
                                                           std::move(options));
      const bool v6 = listen->host.find(':') != std::string::npos;
      base = std::string(tls ? "https://" : "http://") +
             (v6 ? "[" + listen->host + "]" : listen->host) + ":" + std::to_string(server->port());
      if (config.public_url.empty()) config.public_url = base;
    }
    kestrune::service::install_all(ctx);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:8787";
  std::string db_path = "kestrune-service.db";
  std::string files = "service-files";
  std::string public_url;
  unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  std::string reply_ticket, reply_text;
  bool reply_mode = false, list_mode = false;
  std::optional<unsigned long> workers, db_connections;
  std::string tls_cert, tls_key;
  std::optional<unsigned long> max_connections, max_per_peer;
  std::vector<std::string> trusted_proxies;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value for " + arg);
      return argv[++i];
    };
    if (arg == "--listen")
      listen = value();
    else if (arg == "--db")
      db_path = value();
    else if (arg == "--files")
      files = value();
    else if (arg == "--public-url")
      public_url = value();
    else if (arg == "--reply-ticket") {
      reply_mode = true;
      reply_ticket = value();
      reply_text = value();
    } else if (arg == "--list-tickets")
      list_mode = true;
    else if (arg == "--workers")
      workers = count_arg(arg, value(), 4096);
    else if (arg == "--db-connections")
      db_connections = count_arg(arg, value(), 10'000);
    else if (arg == "--threads")
      threads = static_cast<unsigned>(count_arg(arg, value(), 1024));
    else if (arg == "--tls-cert")
      tls_cert = value();
    else if (arg == "--tls-key")
      tls_key = value();
    else if (arg == "--max-connections")
      max_connections = count_arg(arg, value(), 1'000'000);
    else if (arg == "--max-connections-per-peer")
      max_per_peer = count_arg(arg, value(), 1'000'000);
    else if (arg == "--trusted-proxy") {
      auto address = kestrune::service::canonical_address(value());
      if (!address) usage("--trusted-proxy needs an IP address, not " + std::string(argv[i]));
      trusted_proxies.push_back(*address);
    } else
      usage("unknown argument " + arg);
  }
  if (reply_mode || list_mode) {
    if (sodium_init() < 0) return 1;
    if (reply_mode && reply_text.empty()) usage("--reply-ticket needs a non-empty text");
    if (reply_mode && !kestrune::service::storable_text(reply_text))
      usage("--reply-ticket needs a text in UTF-8 without NUL characters");
    try {
      Service service(db_path, {});
      if (list_mode) {
        for (const auto& t : kestrune::service::staff_tickets(*service.db))
          std::cout << "#" << t.number << "\t" << t.status << "\t" << t.updated_at << "\t" << t.id
                    << "\tinstallation " << t.installation_id << "\t" << t.subject << "\n";
        std::cout << std::flush;
        return 0;
      }
      const auto found = kestrune::service::staff_tickets(*service.db, reply_ticket);
      if (found.empty()) {
        std::cerr << "kestrune-service: no ticket " << reply_ticket
                  << " (--list-tickets lists them)\n";
        return 1;
      }
      if (found.size() > 1) {
        std::cerr << "kestrune-service: " << found.size() << " tickets are numbered "
                  << reply_ticket << " (one per installation); answer one by its id:\n";
        for (const auto& t : found)
          std::cerr << "  " << t.id << "\tinstallation " << t.installation_id << "\t" << t.status
                    << "\t" << t.subject << "\n";
        return 1;
      }
      if (!kestrune::service::reply_as_staff(*service.db, found.front().id, reply_text)) {
        std::cerr << "kestrune-service: no ticket " << reply_ticket << "\n";
        return 1;
      }
      std::cout << "replied to ticket #" << found.front().number << " (" << found.front().id << ")"
                << std::endl;
      return 0;
    } catch (const std::exception& e) {
      std::cerr << "kestrune-service: " << e.what() << "\n";
      return 1;
    }
  }
  auto endpoint = kestrune::service::parse_listen(listen);
  if (!endpoint) usage("--listen needs HOST:PORT with a port from 0 to 65535, not " + listen);
  if (tls_cert.empty() != tls_key.empty()) usage("--tls-cert and --tls-key go together");

  kestrune::service::ServerOptions options;
  if (!tls_cert.empty()) options.tls = kestrune::service::TlsFiles{tls_cert, tls_key};
  // The workers keep the processors busy; a write waits for its commit holding none.
  options.workers =
      static_cast<unsigned>(workers.value_or(std::max(2u, std::thread::hardware_concurrency())));
  kestrune::service::StoreOptions store_options;
  if (db_connections) store_options.max_connections = static_cast<unsigned>(*db_connections);
  const std::size_t descriptors = raise_descriptor_limit();
  options.max_connections = std::min(options.max_connections, descriptor_budget(descriptors));
  if (max_connections) {
    options.max_connections = std::min<std::size_t>(*max_connections, descriptors);
    if (*max_connections > descriptors)
      std::cerr << "kestrune-service: --max-connections " << *max_connections
                << " is above the descriptor limit of " << descriptors << ", using " << descriptors
                << std::endl;
  }
  if (max_per_peer) options.max_connections_per_peer = *max_per_peer;
  options.trusted_proxies = std::move(trusted_proxies);

  if (sodium_init() < 0) {
    std::cerr << "kestrune-service: libsodium failed to start\n";
    return 1;
  }
  try {
    kestrune::service::Config config;
    config.files_dir = files;
    config.public_url = public_url;
    Service service(db_path, std::move(config), endpoint, std::move(options), store_options);
    kestrune::service::Server& server = *service.server;

    // Stopping takes a lock, which a signal handler must not: the signals are blocked in
    // every thread and taken by one that only waits for them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::thread waiter([&server, stop_signals] {
      int sig = 0;
      sigwait(&stop_signals, &sig);
      server.stop();
    });
    waiter.detach();
    std::cout << "listening on " << service.base << std::endl;
    server.run(threads);
  } catch (const std::exception& e) {
    std::cerr << "kestrune-service: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
