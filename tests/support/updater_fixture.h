#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/release_fixture.h"
#include "support/release_server.h"
#include "support/test_util.h"
// The results of the Updater's operations, which every test of them reads.
#include "update/installation/install_state.h"
#include "update/operations/check.h"
#include "update/operations/launch.h"
#include "update/operations/verify.h"
#include "update/updater.h"

namespace dh::test {

// The installation one operation's unit works on when it is tested without
// an Updater: installDir with the given manifest URL, the built-in platform
// key, the settings file beside the directory, no overrides.
Installation BareInstallation(const std::string& installDir, const std::string& manifestURL = "");

// An Updater with a release server: the settings file lives in a fresh
// temporary directory, the install directory is dir/install (unless the
// options name another), and the manifest URL points at
// /releases/manifest.json on a loopback release server.
struct UpdaterWithRelease {
  // Options left empty get the paths above.
  explicit UpdaterWithRelease(UpdaterOptions options = {});

  TempDir Dir;
  ReleaseServer Release;
  std::string InstallDir;
  std::unique_ptr<Updater> TheUpdater;
  // What Recorder() received, in order.
  std::vector<Progress> Reports;

  std::string ManifestURL() const;
  // Points the Updater's settings at another manifest URL.
  void SetManifestURL(const std::string& url);
  // Serves the document as the release manifest (replacing the one before).
  void Publish(const ManifestParams& published);
  void Publish(std::string document);
  // Publishes the manifest and makes it the Updater's last manifest through
  // a real fetch (local verification keeps any valid manifest it fetched).
  std::shared_ptr<const Manifest> PublishAndFetch(const ManifestParams& published);
  // A sink appending to reports, which it clears first.
  ProgressSink Recorder();
  // The recorded reports of one stage and component, in order.
  std::vector<Progress> ReportsOf(const std::string& stage, const std::string& component) const;
  // Builds the Updater again with changed options; the settings come back
  // from the file.
  void Rebuild(const std::function<void(UpdaterOptions&)>& edit);

 private:
  UpdaterOptions options_;
};

}  // namespace dh::test
