#pragma once
// A client of a test's private X server that changes its monitors the way a
// desktop's display settings do, through RandR.

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <string>

namespace telvoria::test {

class RandrClient {
public:
    explicit RandrClient(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        // A client that has not said it speaks RandR 1.5 cannot set monitors.
        std::free(xcb_randr_query_version_reply(c_, xcb_randr_query_version(c_, 1, 5), nullptr));
        auto* resources =
            xcb_randr_get_screen_resources_current_reply(c_, xcb_randr_get_screen_resources_current(c_, root_), nullptr);
        if (resources && xcb_randr_get_screen_resources_current_outputs_length(resources) > 0)
            output_ = xcb_randr_get_screen_resources_current_outputs(resources)[0];
        std::free(resources);
    }
    ~RandrClient() { xcb_disconnect(c_); }

    // Takes the primary mark off the output and puts it back: RandR sends
    // its change events, though the main display stays what it was.
    void touchPrimary() {
        xcb_randr_set_output_primary(c_, root_, XCB_NONE);
        xcb_randr_set_output_primary(c_, root_, output_);
        sync();
    }
    bool hasOutput() const { return output_ != 0; }

private:
    void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
    xcb_connection_t* c_;
    xcb_window_t root_ = 0;
    xcb_randr_output_t output_ = 0;
};

}  // namespace telvoria::test
