// Tape generator: writes the contents of a generated backup onto a virtual
// tape ("vtape:DIR") through the library's own tape device, in the layout a
// tape writer produces: tape header, medium header, table descriptions,
// then per cluster its header, picture data, a filemark, directory header
// and directory; a finished session adds a filemark, the session footer and
// copies of every directory. Optionally damaged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backupgen.h"

namespace kdmgen {

struct TTapeOptions {
    bool footer = true;   // finish the last session with a footer
    int sessions = 1;     // clusters are spread evenly over this many sessions
    uint32_t ringMiB = 6; // ring buffer of the writing device
    int64_t capacity = 4000000000;
    uint32_t footerExtraCount = 0; // the footer counts this many directories more than exist
    int dropFilemark = -1;         // no filemark in front of this cluster's directory
};

struct TTapeLayout {
    TBackupLayout file;                // the backup file the tape was made from
    std::vector<uint64_t> clusters;    // tape positions of CLU0
    std::vector<uint64_t> data;        // of the first picture byte
    std::vector<uint64_t> directories; // of DIR0
    int64_t footer = -1;               // of MEOS
    uint32_t blockSize = 0;
};

// Writes a new virtual tape in `dir` (replacing one there); throws
// std::runtime_error when it cannot.
TTapeLayout WriteBackupTape(const TBackupContents& contents, const std::string& dir,
                            const TTapeOptions& options);

} // namespace kdmgen
