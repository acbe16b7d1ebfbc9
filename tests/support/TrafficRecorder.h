#ifndef TORVANE_TESTS_TRAFFICRECORDER_H
#define TORVANE_TESTS_TRAFFICRECORDER_H

#include <torvane/DebugManagerListener.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vesk::test {

// The protocol trace as the DebugManager reports it, for the lifetime of the recorder, which
// listens from its making to its end. The DebugManager must exist for that whole time. Reports come
// on the threads that carry the traffic; reports may be called from any thread.
class TrafficRecorder : public DebugManagerListener {
public:
    struct Report {
        std::string text;
        uint8_t kind;
        uint8_t direction;
        std::string address;

        bool operator==(const Report& other) const {
            return text == other.text && kind == other.kind && direction == other.direction &&
                   address == other.address;
        }
    };

    TrafficRecorder();
    ~TrafficRecorder() override;
    TrafficRecorder(const TrafficRecorder&) = delete;
    TrafficRecorder& operator=(const TrafficRecorder&) = delete;

    void on(DebugCommand, const std::string& text, uint8_t kind, uint8_t direction,
            const std::string& address) noexcept override;

    std::vector<Report> reports() const;
    bool has(const Report& report) const;

private:
    mutable std::mutex mutex;
    std::vector<Report> recorded;
};

} // namespace vesk::test

#endif
