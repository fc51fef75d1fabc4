/*
 * Asks the running service over HTTP for downloads, the package list and the update feed, and
 * compares the replies with what each test puts into files_dir. The tests write libs.json,
 * releases.json and the packages between requests to the same service, so a reply has to follow
 * what the folder holds at that moment. Steps within a test build on each other: the same request
 * is repeated as files appear, and its answer changes from empty to filled.
 */
#include "service_fixture.hpp"

namespace kestrune::service {
namespace {
using nlohmann::json;
using testing::Headers;
namespace fs = std::filesystem;
using kestrune::testing::write_file;

class FrontApi : public testing::ServiceTest {
 protected:
  // The order of the fields matters: a test below removes X-Client-Id by its position, index 2.
  static Headers package_headers(const std::string& platform = "linux-x64") {
    return {{"User-Agent", platform},
            {"X-App-Id", "Kestrune"},
            {"X-Client-Id", "machine-1"},
            {"X-Current-Version", "0.1.0"}};
  }
};

TEST_P(FrontApi, ServesFilesBelowTheFilesFolderOnly) {
  write_file(files_dir / "pkg" / "ffmpeg.zip", "zip bytes");
  // Lies beside the files folder and its name begins with the folder's own name, so comparing
  // paths as plain text prefixes would take it for a file inside.
  write_file(files_dir.parent_path() / (files_dir.filename().string() + "-outside"), "secret");
  fs::create_symlink(files_dir.parent_path() / (files_dir.filename().string() + "-outside"),
                     files_dir / "link");

  // The query takes no part in finding the file.
  auto r = get("/files/pkg/ffmpeg.zip?t=123", {});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "zip bytes");
  EXPECT_EQ(r.headers["content-length"], "9");
  EXPECT_EQ(get("/files/pkg/ffmpeg%2Ezip", {}).body, "zip bytes");

  // A missing file, a way out written plainly or percent-encoded, a link leading outside and a
  // folder all get the same reply, so it doesn't tell which of them was met.
  for (std::string bad : std::vector<std::string>{
           "/files/pkg/missing.zip", "/files/../" + files_dir.filename().string() + "-outside",
           "/files/pkg/%2e%2e/%2e%2e/etc/passwd", "/files/link", "/files/pkg", "/files/"}) {
    auto refused = get(bad, {});
    EXPECT_EQ(refused.status, 404) << bad;
    EXPECT_EQ(refused.json()["code"], 40400) << bad;
  }
  // Removed by hand, since it is a sibling of files_dir and not part of it.
  fs::remove(files_dir.parent_path() / (files_dir.filename().string() + "-outside"));
}

TEST_P(FrontApi, PackageListNamesThePackagesOfTheCallersPlatform) {
  // Nothing configured yet: an empty list, still a success.
  auto empty = get("/front-api/check_libs_v2?beta=0&time=1", package_headers()).json();
  EXPECT_EQ(empty, json({{"code", 20000},
                         {"message", "ok"},
                         {"data", {{"platform", "linux-x64"}, {"libs", json::array()}}}}));

  // The versions differ by platform, so a list taken from the wrong one shows. The space in the
  // file name must come back as %20 in downloadUrl.
  write_file(files_dir / "libs.json",
             R"({"linux-x64": [{"name": "ffmpeg", "version": "5.1.6", "file": "ffmpeg linux.zip"}],
                                     "mac-intel": [{"name": "ffmpeg", "version": "7.0", "file": "mac.zip"}]})");
  auto r = get("/front-api/check_libs_v2?beta=0&time=1", package_headers());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["data"],
            json({{"platform", "linux-x64"},
                  {"libs",
                   {{{"name", "ffmpeg"},
                     {"version", "5.1.6"},
                     {"downloadUrl", config.public_url + "/files/ffmpeg%20linux.zip"}}}}}));
  EXPECT_EQ(get("/front-api/check_libs_v2?beta=0", package_headers("mac-intel"))
                .json()["data"]["libs"][0]["version"],
            "7.0");
  // A platform that libs.json doesn't mention gets an empty list, not an error.
  EXPECT_EQ(get("/front-api/check_libs_v2?beta=0", package_headers("plan9")).json()["data"]["libs"],
            json::array());

  Headers anonymous = package_headers();
  anonymous.erase(anonymous.begin() + 2);  // no X-Client-Id
  EXPECT_EQ(get("/front-api/check_libs_v2?beta=0", anonymous).json()["code"], 40001);
}

TEST_P(FrontApi, UpdateFeedOffersOnlySignedReleases) {
  const std::string feed =
      "/front-api/check_update?app=kestrune&target=linux-x64&current_version=0.1.0";
  EXPECT_EQ(get(feed, {}).status, 204);  // no releases at all

  write_file(files_dir / "releases.json",
             R"({"kestrune": {"version": "0.2.0", "pub_date": "2025-03-01T08:05:00Z",
      "notes": "Fixes", "platforms": {"linux-x64": {"file": "kestrune-0.2.0"}}}})");
  write_file(files_dir / "kestrune-0.2.0", "new program");
  EXPECT_EQ(get(feed, {}).status, 204);  // the package has no signature yet

  // The feed repeats the text of this file unchanged, line ends included.
  write_file(files_dir / "kestrune-0.2.0.minisig", "untrusted comment: x\nRUQ...\n");
  auto r = get(feed, {});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), json({{"version", "0.2.0"},
                            {"pub_date", "2025-03-01T08:05:00Z"},
                            {"notes", "Fixes"},
                            {"url", config.public_url + "/files/kestrune-0.2.0"},
                            {"signature", "untrusted comment: x\nRUQ...\n"}}));

  // A known app without a package for the target, and an unknown app, both mean no update (204);
  // only a request without its parameters is an error.
  EXPECT_EQ(get("/front-api/check_update?app=kestrune&target=mac-intel", {}).status, 204);
  EXPECT_EQ(get("/front-api/check_update?app=other&target=linux-x64", {}).status, 204);
  EXPECT_EQ(get("/front-api/check_update", {}).status, 400);
}

KESTRUNE_ON_BOTH_ENGINES(FrontApi);

}  // namespace
}  // namespace kestrune::service
