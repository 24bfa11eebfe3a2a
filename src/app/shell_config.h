// The window's fixed values and the rules for what the page may reach: its own scheme, the
// content types of its files, and which outside links go to the desktop's browser.
#pragma once

#include <string>
#include <string_view>

namespace tdm {

struct WindowConfig {
  std::string label = "main";
  std::string title = "Tovrin Download Manager";
  int width = 1120;
  int height = 780;
  int min_width = 820;
  int min_height = 560;
  std::string version = "0.1.0";
  std::string application_id = TDM_APPLICATION_ID;
  // The installed .desktop file, named after the application id as desktops expect.
  std::string desktop_id = TDM_APPLICATION_ID ".desktop";
  // Automation sessions name the browser by this.
  std::string automation_name = "tovrin-download-manager";
  std::string page_uri = "app://localhost/index.html";
};

// The page's own scheme and origin.
inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppOrigin = "app://localhost";

// True for a URI of the page's own origin (scheme "app", host "localhost", no port).
bool is_app_uri(std::string_view uri);

// True for http and https URIs: the only outside links handed to the desktop's browser.
bool is_web_link(std::string_view uri);

// The content type of a page file by its extension; "application/octet-stream" when unknown.
std::string_view content_type_for(std::string_view path);

}  // namespace tdm
