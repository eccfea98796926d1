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

    // Switches the output to its mode of width x height and sizes the screen
    // to it, as a desktop's resolution setting does. False when the output
    // has no such mode or the server refuses.
    bool setMode(int width, int height) {
        auto* resources =
            xcb_randr_get_screen_resources_current_reply(c_, xcb_randr_get_screen_resources_current(c_, root_), nullptr);
        if (!resources) return false;
        xcb_randr_mode_t mode = 0;
        const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_current_modes(resources);
        for (int i = 0; i < xcb_randr_get_screen_resources_current_modes_length(resources); ++i) {
            if (modes[i].width == width && modes[i].height == height) mode = modes[i].id;
        }
        const xcb_timestamp_t configTime = resources->config_timestamp;
        std::free(resources);
        auto* output = xcb_randr_get_output_info_reply(c_, xcb_randr_get_output_info(c_, output_, configTime), nullptr);
        const xcb_randr_crtc_t crtc = output ? output->crtc : 0;
        std::free(output);
        if (mode == 0 || crtc == 0) return false;
        // A screen may not be smaller than what its CRTCs show: grow it
        // first, shrink it after.
        // The connection's setup data keeps the size the screen had at connect time.
        auto* root = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, root_), nullptr);
        const bool grows = !root || width > root->width || height > root->height;
        std::free(root);
        if (grows) resizeScreen(width, height);
        auto* set = xcb_randr_set_crtc_config_reply(
            c_, xcb_randr_set_crtc_config(c_, crtc, XCB_CURRENT_TIME, grows ? currentConfigTime() : configTime, 0, 0, mode,
                                          XCB_RANDR_ROTATION_ROTATE_0, 1, &output_),
            nullptr);
        const bool applied = set && set->status == XCB_RANDR_SET_CONFIG_SUCCESS;
        std::free(set);
        if (applied && !grows) resizeScreen(width, height);
        sync();
        return applied;
    }

private:
    // A screen resize is a new configuration: requests after it name its time.
    xcb_timestamp_t currentConfigTime() {
        auto* resources =
            xcb_randr_get_screen_resources_current_reply(c_, xcb_randr_get_screen_resources_current(c_, root_), nullptr);
        const xcb_timestamp_t time = resources ? resources->config_timestamp : XCB_CURRENT_TIME;
        std::free(resources);
        return time;
    }
    void resizeScreen(int width, int height) {
        // 96 dots an inch, as most desktops assume.
        xcb_randr_set_screen_size(c_, root_, uint16_t(width), uint16_t(height), uint32_t(width * 254 / 960),
                                  uint32_t(height * 254 / 960));
    }
    void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
    xcb_connection_t* c_;
    xcb_window_t root_ = 0;
    xcb_randr_output_t output_ = 0;
};

}  // namespace telvoria::test
