#ifndef TORVANE_FUZZ_INFLATERCHECKS_H
#define TORVANE_FUZZ_INFLATERCHECKS_H

#include "FuzzEnvironment.h"

#include <torvane/Exception.h>
#include <torvane/FilteredStream.h>
#include <torvane/LimitedStream.h>
#include <torvane/MemoryStreams.h>

#include <cstdint>
#include <functional>
#include <string>

namespace vesk::fuzz {

// The checks shared by the targets of the stream inflaters. Hostile input may come through either
// filtered stream: what the writing one accepts, the reading one reads to the same bytes. Plain bytes packed by the
// matching deflater must come back whole, and any cut of the packed stream must be refused.
template <class Deflater, class Inflater>
class InflaterChecks {
public:
    static void run(const uint8_t* data, size_t size) {
        const std::string bytes(reinterpret_cast<const char*>(data), size);
        checkHostile(bytes);
        checkRoundTrip(bytes);
    }

private:
    // Bombs are cut off here rather than by the fuzzer's memory limit.
    static constexpr size_t outputLimit = 64 * 1024 * 1024;

    struct Result {
        enum Kind { COMPLETE, REFUSED, TOO_LARGE } kind = COMPLETE;
        std::string bytes;
    };

    // The zlib reading stream stops at the end of the packed data and leaves what follows it unread,
    // where the writing one refuses bytes after the end: only what is written must also read.
    static void checkHostile(const std::string& packed) {
        const Result written = inflateByWriting(packed);
        if (written.kind != Result::COMPLETE)
            return;
        const Result read = inflateByReading(packed);
        if (read.kind == Result::TOO_LARGE)
            return;
        FuzzEnvironment::require(read.kind == Result::COMPLETE, "a stream accepted when written is accepted when read");
        FuzzEnvironment::require(written.bytes == read.bytes, "both streams give the same bytes");
    }

    static void checkRoundTrip(const std::string& plain) {
        const std::string packed = deflate(plain);
        for (const Result& result : {inflateByWriting(packed), inflateByReading(packed)}) {
            FuzzEnvironment::require(result.kind == Result::COMPLETE, "an intact stream is accepted");
            FuzzEnvironment::require(result.bytes == plain, "an intact stream gives back the bytes packed");
        }

        const std::string cut = packed.substr(0, std::hash<std::string>()(plain) % packed.size());
        FuzzEnvironment::require(inflateByWriting(cut).kind == Result::REFUSED,
                                 "a cut stream is refused when written");
        FuzzEnvironment::require(inflateByReading(cut).kind == Result::REFUSED, "a cut stream is refused when read");
    }

    static std::string deflate(const std::string& plain) {
        std::string packed;
        StringOutputStream target(packed);
        FilteredOutputStream<Deflater, false> stream(&target);
        stream.write(plain.data(), plain.size());
        stream.flush();
        return packed;
    }

    // In two writes, so that a stream's state is carried across them.
    static Result inflateByWriting(const std::string& packed) {
        Result result;
        try {
            StringOutputStream collected(result.bytes);
            LimitedOutputStream<false> limited(&collected, outputLimit);
            FilteredOutputStream<Inflater, false> stream(&limited);
            const size_t half = packed.size() / 2;
            stream.write(packed.data(), half);
            stream.write(packed.data() + half, packed.size() - half);
            stream.flush();
        } catch (const Exception&) {
            result.kind = result.bytes.size() + FilteredStreamBufferSize > outputLimit ? Result::TOO_LARGE
                                                                                        : Result::REFUSED;
        }
        return result;
    }

    static Result inflateByReading(const std::string& packed) {
        Result result;
        try {
            MemoryInputStream source(packed);
            FilteredInputStream<Inflater, false> stream(&source);
            std::string block(FilteredStreamBufferSize, '\0');
            for (;;) {
                size_t length = block.size();
                const size_t produced = stream.read(&block[0], length);
                if (produced == 0)
                    break;
                result.bytes.append(block, 0, produced);
                if (result.bytes.size() > outputLimit) {
                    result.kind = Result::TOO_LARGE;
                    break;
                }
            }
        } catch (const Exception&) {
            result.kind = Result::REFUSED;
        }
        return result;
    }
};

} // namespace vesk::fuzz

#endif
