#pragma once
// Outgoing HTTP(S) requests for the OpenAI-compatible engines, through libcurl.

#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace localstack {

struct HttpReply {
  long status = 0;
  std::string content_type;
  std::string body;
};

struct FilePart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string data;
};

struct PostRequest {
  std::string url;
  std::string bearer;  // sent as "Authorization: Bearer ..." when not empty
  long timeout_seconds = 60;
  std::size_t max_reply_bytes = 32u * 1024 * 1024;
  // Exactly one of the bodies is used: JSON when `json_body` is not empty, else multipart.
  std::string json_body;
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<FilePart> files;
};

selka::Result<HttpReply> http_post(const PostRequest& request);

// Joins a base URL and a path with exactly one slash between them.
std::string join_url(const std::string& base, const std::string& path);

}  // namespace localstack
