#include "update/progress.h"

#include "base/json_record.h"

namespace dh {

namespace {

const JsonFields<Progress, 8> kProgressFields = {{
    {"stage", &Progress::Stage},
    {"component", &Progress::Component, true},
    {"bytes_downloaded", &Progress::BytesDownloaded},
    {"total_bytes", &Progress::TotalBytes},
    {"speed_mbps", &Progress::SpeedMBps},
    {"percent", &Progress::Percent},
    {"message", &Progress::Message, true},
    // Unknown while negative.
    {"eta_seconds", &Progress::EtaSeconds, false,
     [](const Progress& p) { return p.EtaSeconds < 0; }},
}};

}  // namespace

void WriteProgressJson(JsonWriter& w, const Progress& p) { WriteJsonRecord(w, p, kProgressFields); }

}  // namespace dh
