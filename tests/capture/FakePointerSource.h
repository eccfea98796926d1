#pragma once
// A pointer that a test moves and dresses by hand, for trackers in
// simulated time. It counts what the tracker reads, so a test sees when a
// check reads pixels it did not need.

#include <atomic>

#include "pointer/PointerSource.h"

namespace telvoria::test {

class FakePointerSource final : public PointerSource {
public:
    // An 8 x 8 image of one colour, premultiplied by `alpha`.
    static PointerImage solidImage(uint64_t identity, uint8_t grey, int hotX = 0, int hotY = 0, uint8_t alpha = 255,
                                   int side = 8) {
        PointerImage image{identity, side, side, hotX, hotY, {}};
        const uint8_t c = uint8_t(grey * alpha / 255);
        for (int i = 0; i < side * side; ++i) image.bgra.insert(image.bgra.end(), {c, c, c, alpha});
        return image;
    }

    bool startMotionEvents(std::function<void()> onMotion) override {
        if (!offersMotion) return false;
        onMotion_ = std::move(onMotion);
        return true;
    }
    void stopMotionEvents() override { onMotion_ = nullptr; }
    std::optional<RootPoint> location() override {
        ++locationReads;
        return at;
    }
    const std::vector<PointerScreen>& screens() override { return monitors; }
    std::optional<uint64_t> imageIdentity() override {
        if (!identityKnown || !current) return std::nullopt;
        return current->identity;
    }
    std::optional<PointerImage> image() override {
        ++imageReads;
        return current;
    }

    // On the tracker's queue: the pointer moved.
    void move(RootPoint p) {
        at = p;
        if (onMotion_) onMotion_();
    }
    bool monitoring() const { return static_cast<bool>(onMotion_); }

    bool offersMotion = true;
    bool identityKnown = true;  // false: like a system that has no cheap identity
    std::optional<RootPoint> at = RootPoint{0, 0};
    std::vector<PointerScreen> monitors;
    std::optional<PointerImage> current;
    std::atomic<int> imageReads{0};
    std::atomic<int> locationReads{0};

private:
    std::function<void()> onMotion_;
};

}  // namespace telvoria::test
