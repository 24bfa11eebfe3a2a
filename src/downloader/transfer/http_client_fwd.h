// The HTTP client type, declared for the data model; defined with the HTTP engine.
#pragma once

namespace tdm {
class HttpClient;
}
