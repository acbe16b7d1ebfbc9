// Parsing a large file list with the streaming XML reader, as every browse of a user's list does.
#include <torvane/MemoryStreams.h>
#include <torvane/SimpleXMLReader.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>

using vesk::MemoryInputStream;
using vesk::SimpleXMLReader;
using vesk::StringPairList;

namespace {

const int DIRECTORIES = 1000;
const int FILES_PER_DIRECTORY = 300;

std::string fakeTTH(uint32_t seed) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string tth(39, 'A');
    for (auto& c : tth) {
        seed = seed * 1103515245u + 12345u;
        c = alphabet[(seed >> 16) & 31];
    }
    return tth;
}

// A list laid out the way clients write them: one tab per level, CR LF line ends, some
// names holding entities and non-ASCII text.
std::string makeFileList() {
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\r\n"
                      "<FileListing Version=\"1\" CID=\"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFG\" "
                      "Base=\"/\" Generator=\"bench\" IncludeSelf=\"1\">\r\n";
    int file = 0;
    for (int d = 0; d < DIRECTORIES; ++d) {
        xml += "\t<Directory Name=\"Some.Release.Name-" + std::to_string(d) + "\" Date=\"1700000000\">\r\n";
        for (int f = 0; f < FILES_PER_DIRECTORY; ++f, ++file) {
            xml += "\t\t<File Name=\"";
            xml += f % 10 == 0 ? "Caf\xC3\xA9 &amp; Bar - Track " : "some.release.name.part";
            xml += std::to_string(f) + ".mkv\" Size=\"" + std::to_string(1000000LL + file * 7919LL) +
                   "\" TTH=\"" + fakeTTH(static_cast<uint32_t>(file)) + "\" Date=\"1700000000\"/>\r\n";
        }
        xml += "\t</Directory>\r\n";
    }
    xml += "</FileListing>\r\n";
    return xml;
}

const std::string& fileList() {
    static const std::string xml = makeFileList();
    return xml;
}

// Reads each file's attributes the way a list loader does.
class ListReceiver : public SimpleXMLReader::CallBack {
public:
    void startTag(const std::string& name, StringPairList& attribs, bool) override {
        if (name != "File")
            return;
        const std::string& fileName = SimpleXMLReader::getAttrib(attribs, "Name", 0);
        const std::string& size = SimpleXMLReader::getAttrib(attribs, "Size", 1);
        const std::string& tth = SimpleXMLReader::getAttrib(attribs, "TTH", 2);
        ++files;
        bytes += std::strtoll(size.c_str(), nullptr, 10) + static_cast<long long>(fileName.size() + tth.size());
    }
    void endTag(const std::string&) override {}

    long long files = 0;
    long long bytes = 0;
};

void BM_ReadFileListFromStream(benchmark::State& state) {
    const std::string& xml = fileList();
    for (auto _ : state) {
        // The stream's own copy of the list is not the reader's work.
        state.PauseTiming();
        MemoryInputStream stream(xml);
        state.ResumeTiming();
        ListReceiver receiver;
        SimpleXMLReader reader(&receiver);
        reader.parse(stream);
        benchmark::DoNotOptimize(receiver.bytes);
        if (receiver.files != DIRECTORIES * FILES_PER_DIRECTORY)
            state.SkipWithError("wrong file count");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(xml.size()));
    state.counters["files"] = DIRECTORIES * FILES_PER_DIRECTORY;
}
BENCHMARK(BM_ReadFileListFromStream)->Unit(benchmark::kMillisecond);

void BM_ReadFileListInPieces(benchmark::State& state) {
    const std::string& xml = fileList();
    const size_t piece = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        ListReceiver receiver;
        SimpleXMLReader reader(&receiver);
        for (size_t offset = 0; offset < xml.size(); offset += piece)
            reader.parse(xml.substr(offset, piece));
        benchmark::DoNotOptimize(receiver.bytes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(xml.size()));
}
BENCHMARK(BM_ReadFileListInPieces)->Arg(16384)->Unit(benchmark::kMillisecond);

} // namespace
