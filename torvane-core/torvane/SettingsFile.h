#ifndef TORVANE_SETTINGSFILE_H
#define TORVANE_SETTINGSFILE_H

#include "LogMessage.h"

#include <functional>
#include <string>

namespace vesk {

class SimpleXML;
class SimpleXMLWriter;

// Reading and writing of settings-type files at full paths: a ".bak" copy of the last file read,
// recovery from it when the file is broken, and saves that replace the file in one step.
class SettingsFile {
public:
    using Reporter = std::function<void(const std::string& message, LogMessage::Severity severity)>;
    using ParseFunction = std::function<bool(const std::string& path)>;
    using DocumentFunction = std::function<void(SimpleXML& xml)>;
    using WriteFunction = std::function<void(SimpleXMLWriter& xml)>;

    SettingsFile() = delete;

    // True when the file or its backup was read; a missing file is no error and reports nothing.
    // A file that does not read is moved aside (path.CORRUPTED_<time>) and replaced by its backup
    // when the backup reads.
    static bool loadWithBackup(const std::string& path, const ParseFunction& parse, const Reporter& report);

    // Hands the parsed document of the file, cursor above the document element, to the function.
    static bool parseXml(const std::string& path, const DocumentFunction& handleDocument, const Reporter& report);

    // Writes the document only when the reader takes it back as it stands, so that no save leaves a
    // file that fails to load at the next start. False when the file was not replaced.
    static bool writeXml(const std::string& path, const SimpleXML& xml, const Reporter& report);
    // Writes the document whose element the function writes, only when the writer found that it
    // reads back as written. The text is built in one buffer about the size of the file it replaces.
    static bool writeDocument(const std::string& path, const WriteFunction& writeDocumentElement,
                              const Reporter& report);

    // Replaces the file with the text only through a synced temporary file that is renamed over it,
    // so a crash or a failed write leaves the previous file whole. False when the file was not replaced.
    static bool write(const std::string& path, const std::string& text, const Reporter& report);

private:
    // Settings files may hold passwords and the private identity: only the owner may read them.
    static void restrictToOwner(const std::string& path) noexcept;
    static void copyPrivately(const std::string& source, const std::string& target);
};

} // namespace vesk

#endif
