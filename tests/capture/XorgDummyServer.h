#pragma once
// A private Xorg with the dummy video driver: unlike Xvfb, its RandR changes
// the screen's resolution for real, as a desktop's display settings do. It
// starts at 1920x1080 and offers 1280x720; its configuration and log live in
// `dir`.

#include <filesystem>
#include <fstream>
#include <string>

#include "capture/XvfbServer.h"

namespace telvoria::test {

class XorgDummyServer : public PrivateXServer {
public:
    explicit XorgDummyServer(const std::filesystem::path& dir)
        : PrivateXServer("Xorg", {"-config", writeConfig(dir).string(), "-configdir", (dir / "no-config-dir").string(),
                                  "-logfile", (dir / "xorg.log").string(), "-nolisten", "tcp", "-noreset",
                                  "-novtswitch", "-sharevts"}) {}

private:
    static std::filesystem::path writeConfig(const std::filesystem::path& dir) {
        std::filesystem::create_directories(dir);
        const auto path = dir / "xorg.conf";
        std::ofstream(path) << R"(Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 64000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0 - 1000.0
  VertRefresh 5.0 - 200.0
  Modeline "1920x1080" 148.50 1920 2008 2052 2200 1080 1084 1089 1125 +hsync +vsync
  Modeline "1280x720" 74.25 1280 1390 1430 1650 720 725 730 750 +hsync +vsync
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Modes "1920x1080" "1280x720"
    Virtual 1920 1080
  EndSubSection
EndSection
)";
        return path;
    }
};

}  // namespace telvoria::test
