/*
 * Turns a progress report into a JSON object by walking a table of its fields, with the patch
 * figures nested as an object through a table of their own.
 */
#include "update/transfer/progress.h"

#include "base/json_record.h"

namespace dh {

namespace {

const JsonFields<PatchFigures, 3> kPatchFields = {{
    {"path", &PatchFigures::Path},
    {"written_bytes", &PatchFigures::WrittenBytes},
    {"unchanged_bytes", &PatchFigures::UnchangedBytes},
}};

// The flag after a member leaves the field out when it is empty. The remaining time needs a test
// of its own, because 0 is a real value: 0 is written, -1 is left out.
const JsonFields<Progress, 9> kProgressFields = {{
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
    // Without a path there was no patch, and nothing of it is written.
    {"patch",
     JsonRecordMember(&Progress::Patch, "PatchFigures", kPatchFields,
                      [](const PatchFigures& patch) { return patch.Path.empty(); }),
     true},
}};

}  // namespace

void WriteProgressJson(JsonWriter& w, const Progress& p) { WriteJsonRecord(w, p, kProgressFields); }

}  // namespace dh
