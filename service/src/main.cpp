// kestrune-service: the maker's web service, run locally.
//   kestrune-service [--listen HOST:PORT] [--db FILE|postgresql://…] [--files DIR] [--public-url URL] [--threads N]
// --db names an SQLite file, or a PostgreSQL database (a libpq URI) that several instances share.
// Prints "listening on http://HOST:PORT" once it accepts connections (port 0 picks one).
//   kestrune-service --db FILE --reply-ticket TICKET-ID TEXT
// Answers a support ticket as staff (the ticket becomes "replied") and exits.
#include <sodium.h>

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app.hpp"

namespace {

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "kestrune-service: " << why << "\n"
            << "usage: kestrune-service [--listen HOST:PORT] [--db FILE|postgresql://...] [--files DIR] [--public-url URL] "
               "[--threads N]\n"
            << "       kestrune-service --db FILE --reply-ticket TICKET-ID TEXT\n";
  std::exit(2);
}

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
};

// The service's parts over one database, with every area's tables and routes installed.
struct Service {
  std::unique_ptr<kestrune::service::Store> db;
  kestrune::service::Router router;
  kestrune::service::Config config;
  kestrune::service::Context ctx{*db, router, config};
  std::unique_ptr<kestrune::service::Server> server;  // only when given an endpoint
  std::string base;                                  // the address the server listens at

  // With `listen`, the server binds there first (an empty public_url becomes its address).
  Service(const std::string& db_path, kestrune::service::Config settings, const std::optional<Endpoint>& listen = {})
      : db(kestrune::service::open_store(db_path)), config(std::move(settings)) {
    if (listen) {
      server = std::make_unique<kestrune::service::Server>(router, listen->host, listen->port);
      base = "http://" + listen->host + ":" + std::to_string(server->port());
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
  bool reply_mode = false;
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
    } else if (arg == "--threads")
      threads = static_cast<unsigned>(std::max(1, std::atoi(value().c_str())));
    else
      usage("unknown argument " + arg);
  }
  if (reply_mode) {
    if (sodium_init() < 0) return 1;
    try {
      Service service(db_path, {});
      if (reply_text.empty()) usage("--reply-ticket needs a non-empty text");
      if (!kestrune::service::reply_as_staff(*service.db, reply_ticket, reply_text)) {
        std::cerr << "kestrune-service: no ticket " << reply_ticket << "\n";
        return 1;
      }
      std::cout << "replied to ticket " << reply_ticket << std::endl;
      return 0;
    } catch (const std::exception& e) {
      std::cerr << "kestrune-service: " << e.what() << "\n";
      return 1;
    }
  }
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) usage("--listen needs HOST:PORT");
  const std::string host = listen.substr(0, colon);
  const int port = std::atoi(listen.c_str() + colon + 1);
  if (port < 0 || port > 65535) usage("bad port in --listen");

  if (sodium_init() < 0) {
    std::cerr << "kestrune-service: libsodium failed to start\n";
    return 1;
  }
  try {
    kestrune::service::Config config;
    config.files_dir = files;
    config.public_url = public_url;
    Service service(db_path, std::move(config), Endpoint{host, static_cast<std::uint16_t>(port)});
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
