/*
 * Wires an Updater to a loopback release server, so that a test publishes a manifest and then runs
 * real operations against it. The constructor fills in empty paths and keeps the options, which
 * Rebuild edits and reuses; the manifest URL is not an option but goes into the settings through
 * SetConfig.
 */
#include "support/updater_fixture.h"

#include <gtest/gtest.h>

namespace dh::test {

Installation BareInstallation(const std::string& installDir, const std::string& manifestURL) {
  Installation inst;
  inst.Settings.ManifestURL = manifestURL;
  inst.Settings.InstallDir = installDir;
  inst.Settings.Locale = "tr";
  inst.Platform = std::string(kPlatformKey);
  inst.ConfigPath = installDir + ".launcher_config.json";
  return inst;
}

UpdaterWithRelease::UpdaterWithRelease(UpdaterOptions options) : options_(std::move(options)) {
  if (options_.ConfigPath.empty()) options_.ConfigPath = Dir / "launcher_config.json";
  if (options_.InstallDir.empty()) options_.InstallDir = Dir / "install";
  InstallDir = options_.InstallDir;
  // Retries within a download come after short pauses here, unless a test
  // chose its own.
  if (options_.Download.Retry.Pauses == RetryPolicy{}.Pauses) {
    options_.Download.Retry.Pauses = {std::chrono::milliseconds(10), std::chrono::milliseconds(10),
                                      std::chrono::milliseconds(10)};
  }
  TheUpdater = Updater::NewUpdater(options_);
  SetManifestURL(ManifestURL());
}

void UpdaterWithRelease::SetManifestURL(const std::string& url) {
  // Works on a copy of the current settings, so the other fields survive.
  Config c = TheUpdater->Config();
  c.ManifestURL = url;
  EXPECT_TRUE(TheUpdater->SetConfig(c));
}

std::string UpdaterWithRelease::ManifestURL() const {
  return Release.URL("/releases/manifest.json");
}

void UpdaterWithRelease::Publish(const ManifestParams& published) {
  Publish(ManifestJSON(published));
}

void UpdaterWithRelease::Publish(std::string document) {
  Release.AddFile("/releases/manifest.json", std::move(document));
}

std::shared_ptr<const Manifest> UpdaterWithRelease::PublishAndFetch(
    const ManifestParams& published) {
  Publish(published);
  (void)TheUpdater->VerifyLocalFiles(Context::Background());
  // The result above is dropped since only the manifest it leaves behind matters; a null m is
  // reported here and still returned.
  auto m = TheUpdater->LastManifest();
  EXPECT_NE(m, nullptr) << "the published manifest was not fetched";
  return m;
}

ProgressSink UpdaterWithRelease::Recorder() {
  Reports.clear();
  // The sink captures this fixture, so it must not be used after the fixture is gone.
  return [this](Progress p) { Reports.push_back(std::move(p)); };
}

std::vector<Progress> UpdaterWithRelease::ReportsOf(const std::string& stage,
                                                    const std::string& component) const {
  std::vector<Progress> out;
  for (const auto& p : Reports) {
    if (p.Stage == stage && p.Component == component) out.push_back(p);
  }
  return out;
}

void UpdaterWithRelease::Rebuild(const std::function<void(UpdaterOptions&)>& edit) {
  edit(options_);
  // The new Updater is built before the old one is destroyed; raw pointers to the old one dangle
  // from here on.
  TheUpdater = Updater::NewUpdater(options_);
}

}  // namespace dh::test
