#include "update/progress.h"

#include "base/json_write.h"

namespace dh {

void WriteProgressJson(JsonWriter& w, const Progress& p) {
  w.BeginObject();
  w.Field("stage", p.Stage);
  if (!p.Component.empty()) w.Field("component", p.Component);
  w.Field("bytes_downloaded", p.BytesDownloaded);
  w.Field("total_bytes", p.TotalBytes);
  w.Field("speed_mbps", p.SpeedMBps);
  w.Field("percent", p.Percent);
  if (!p.Message.empty()) w.Field("message", p.Message);
  if (p.EtaSeconds >= 0) w.Field("eta_seconds", p.EtaSeconds);
  if (!p.Patch.Path.empty()) {
    w.Key("patch");
    w.BeginObject();
    w.Field("path", p.Patch.Path);
    w.Field("written_bytes", p.Patch.WrittenBytes);
    w.Field("unchanged_bytes", p.Patch.UnchangedBytes);
    w.EndObject();
  }
  w.EndObject();
}

}  // namespace dh
