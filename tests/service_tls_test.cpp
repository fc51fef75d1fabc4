// The client against the real service over HTTPS, trusting an authority of the test's own.
#include <filesystem>

#include <gtest/gtest.h>

#include "request_util.hpp"
#include "runner_support.hpp"
#include "support/service_process.hpp"
#include "support/test_ca.hpp"
#include "support/test_support.hpp"

namespace kestrune {
namespace {
using nlohmann::json;
using testing::ScopedEnv;
namespace fs = std::filesystem;

// Members are built in this order and the order matters: the authority's files go into certs, the
// service starts with that chain and key, and the variables take their values from work and
// svc.url(). Destruction runs backwards, so the variables end before the service and the folders
// do.
class ServiceOverTls : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work.path() / "data");
    // Done before and after a test because each one starts a service of its own, which knows
    // nothing of a session opened with another.
    request_util::detail::reset_session();
  }
  void TearDown() override { request_util::detail::reset_session(); }

  testing::TempDir certs;
  testing::TestCa ca = testing::make_test_ca(certs.path());
  testing::ServiceProcess svc{
      "", {"--tls-cert", ca.server_chain.string(), "--tls-key", ca.server_key.string()}};
  testing::TempDir work;
  ScopedEnv work_env{"APP_WORK_DIR", work.str().c_str()};
  ScopedEnv server{"SERVER_URL", svc.url().c_str()};
  ScopedEnv feed{"KESTRUNE_UPDATE_FEED_URL",
                 (svc.url() + "/front-api/check_update?app=kestrune").c_str()};
};

TEST_F(ServiceOverTls, PackageListDownloadUpdateCheckAndSessionCalls) {
  ASSERT_TRUE(svc.url().starts_with("https://127.0.0.1:")) << svc.url();
  // Has to be in place before the first request, as the service's certificate comes from an
  // authority the system does not know.
  ScopedEnv trust("SSL_CERT_FILE", ca.ca_certificate.c_str());
  ScopedEnv no_other("CURL_CA_BUNDLE", nullptr);
  testing::write_file(
      svc.files_dir() / "libs.json",
      R"({"linux-x64": [{"name": "ffmpeg", "version": "5.1.6", "file": "ffmpeg.zip"}]})");
  // 307200 bytes, compared whole after the download, so a body cut short or altered on the way
  // fails the test.
  const std::string archive(300 * 1024, 'z');
  testing::write_file(svc.files_dir() / "ffmpeg.zip", archive);
  // 999.0.0 has to be above the program's own version, or there would be no update to offer.
  testing::write_file(svc.files_dir() / "releases.json",
                      R"({"kestrune": {"version": "999.0.0", "notes": "Fixes",
                          "platforms": {"linux-x64": {"file": "kestrune-999"}}}})");
  testing::write_file(svc.files_dir() / "kestrune-999", "new program");
  testing::write_file(svc.files_dir() / "kestrune-999.minisig", "untrusted comment: x\nRUQ\n");

  auto libs = testing::call("check_libs_update", json::object());
  ASSERT_TRUE(libs.ok) << libs.error;
  const std::string url = libs.value["data"]["libs"][0]["downloadUrl"];
  // libs.json names just ffmpeg.zip; the full address in the answer is the service's own address
  // plus /files/ and that name.
  EXPECT_EQ(url, svc.url() + "/files/ffmpeg.zip");

  const fs::path target = work.path() / "ffmpeg.zip";
  auto download =
      testing::call("download_file", {{"url", url + "?t=1"}, {"path", target.string()}});
  ASSERT_TRUE(download.ok) << download.error;
  EXPECT_EQ(testing::read_file(target), archive);

  auto update = testing::call("check_app_update", json::object());
  ASSERT_TRUE(update.ok) << update.error;
  EXPECT_EQ(update.value["should_update"], true);
  EXPECT_EQ(update.value["version"], "999.0.0");
  EXPECT_EQ(update.value["body"], "Fixes");

  // The API client: login, then the summary, both over TLS.
  auto summary = testing::call("support_summary", json::object());
  ASSERT_TRUE(summary.ok) << summary.error;
  EXPECT_EQ(summary.value["code"], 20000) << summary.value;
  EXPECT_EQ(summary.value["data"]["byStatus"]["replied"], 0);
}

TEST_F(ServiceOverTls, AServiceOfAnAuthorityNotTrustedIsRefused) {
  // Neither variable: the system's authorities, which do not know the test's.
  ScopedEnv no_bundle("CURL_CA_BUNDLE", nullptr);
  ScopedEnv no_file("SSL_CERT_FILE", nullptr);
  // The file is there, so a missing file cannot be what makes the download fail.
  testing::write_file(svc.files_dir() / "ffmpeg.zip", "zip");

  auto libs = testing::call("check_libs_update", json::object());
  ASSERT_FALSE(libs.ok);
  EXPECT_TRUE(libs.error.starts_with("Failed to fetch update info: ")) << libs.error;

  const std::string url = svc.url() + "/files/ffmpeg.zip?t=1";
  auto download =
      testing::call("download_file", {{"url", url}, {"path", (work.path() / "f.zip").string()}});
  ASSERT_FALSE(download.ok);
  EXPECT_TRUE(download.error.starts_with("Failed to request " + url + ": ")) << download.error;

  auto update = testing::call("check_app_update", json::object());
  ASSERT_FALSE(update.ok);
  EXPECT_TRUE(update.error.starts_with("Failed to check for updates: ")) << update.error;

  auto summary = testing::call("support_summary", json::object());
  ASSERT_FALSE(summary.ok);
  // This error carries no cause after it, so it is compared whole rather than by its start.
  EXPECT_EQ(summary.error, "Failed to call client API");

  // CURL_CA_BUNDLE, curl's own name for it, is honoured too.
  ScopedEnv bundle("CURL_CA_BUNDLE", ca.ca_certificate.c_str());
  // The same call that failed above now succeeds in the same process, so the variable must also
  // take effect when it is set after earlier requests.
  auto trusted = testing::call("check_libs_update", json::object());
  EXPECT_TRUE(trusted.ok) << trusted.error;
}

}  // namespace
}  // namespace kestrune
