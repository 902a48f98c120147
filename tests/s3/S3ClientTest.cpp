// The S3 client without a gateway: request signing against a published example, and
// retries against a tiny HTTP server on loopback that fails on purpose.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "s3/CS3Client.h"
#include "s3/CS3FileSystem.h"
#include "s3/CS3Signer.h"

namespace fleck::test {
namespace {

TEST(S3SignerTest, MatchesThePublishedGetObjectExample) {
  // The GET Object example of the Signature Version 4 documentation.
  const s3::CS3Signer signer("AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                             "us-east-1");
  const std::string emptyHash = s3::CS3Signer::sha256Hex("", 0);
  EXPECT_EQ(emptyHash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::map<std::string, std::string> headers = {{"host", "examplebucket.s3.amazonaws.com"},
                                                      {"range", "bytes=0-9"},
                                                      {"x-amz-content-sha256", emptyHash},
                                                      {"x-amz-date", "20130524T000000Z"}};
  EXPECT_EQ(signer.authorize("GET", "/test.txt", "", headers, emptyHash, "20130524T000000Z"),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(S3SignerTest, EncodesKeysAsS3Expects) {
  EXPECT_EQ(s3::CS3Signer::uriEncode("a b/c+d~e", true), "a%20b/c%2Bd~e");
  EXPECT_EQ(s3::CS3Signer::uriEncode("a/b", false), "a%2Fb");
  EXPECT_EQ(s3::CS3Signer::uriEncode("\xc3\xa9", false), "%C3%A9");
  EXPECT_EQ(s3::CS3Signer::formatDate(0), "19700101T000000Z");
}

// Answers each connection with the next scripted reply (the last one repeats). An
// empty reply closes the connection without answering.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<std::string> replies) : replies(std::move(replies)) {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener, 16), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    thread = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    stopping = true;
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    thread.join();
  }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port); }
  int getRequests() const { return requests.load(); }

  static std::string reply(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }

 private:
  void serve() {
    while (!stopping) {
      const int connection = ::accept(listener, nullptr, nullptr);
      if (connection < 0) return;
      // Reads the request head (these requests carry no body).
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::read(connection, buffer, sizeof buffer);
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
      }
      const int index = requests.fetch_add(1);
      const std::string& answer = replies[std::min<std::size_t>(index, replies.size() - 1)];
      if (!answer.empty()) {
        ssize_t written = ::write(connection, answer.data(), answer.size());
        (void)written;
      }
      ::close(connection);
    }
  }

  const std::vector<std::string> replies;
  int listener = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<int> requests{0};
  std::thread thread;
};

s3::CS3Client::Settings settingsFor(const ScriptedServer& server) {
  s3::CS3Client::Settings settings;
  settings.endpoint = server.endpoint();
  settings.accessKey = "key";
  settings.secretKey = "secret";
  settings.maxAttempts = 4;
  settings.firstBackoffMs = 1;
  return settings;
}

s3::CS3Request getRequest() {
  s3::CS3Request request;
  request.method = "GET";
  request.bucket = "bucket";
  request.key = "some/key";
  return request;
}

// Transient failures (503, 500, a dropped connection) are retried up to the limit,
// permanent ones (403) never; the last failure is what the caller gets.
TEST(S3ClientTest, TransientFailuresAreRetriedBoundedly) {
  const std::string slowDown = ScriptedServer::reply(503, "<Error><Code>SlowDown</Code></Error>");
  const struct {
    std::vector<std::string> replies;
    int status;
    int attempts;
  } cases[] = {
      {{slowDown, "", ScriptedServer::reply(500, "<Error><Code>InternalError</Code></Error>"),
        ScriptedServer::reply(200, "payload")},
       200,
       4},
      {{slowDown}, 503, 4},
      {{ScriptedServer::reply(403, "<Error><Code>AccessDenied</Code></Error>"),
        ScriptedServer::reply(200, "")},
       403,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ScriptedServer server(c.replies);
    s3::CS3Client client(settingsFor(server));
    const s3::CS3Response response = client.perform(getRequest());
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.attempts, c.attempts);
    EXPECT_EQ(server.getRequests(), c.attempts);
    EXPECT_EQ(client.getRetryCount(), static_cast<std::uint64_t>(c.attempts - 1));
    EXPECT_TRUE(c.status != 200 || response.bodyText() == "payload");
  }
  // The words of the last failure.
  ScriptedServer server({slowDown});
  const s3::CS3Response response = s3::CS3Client(settingsFor(server)).perform(getRequest());
  const zel::CFileSystemError error =
      s3::CS3FileSystem::makeError(response, "GET", {"bucket", "some/key"});
  EXPECT_EQ(error.getProblem(), zel::CFileSystemError::Other);
  EXPECT_EQ(error.getProps().find("status")->toUTF8(), "503");
  EXPECT_EQ(error.getProps().find("s3Code")->toUTF8(), "SlowDown");
  EXPECT_EQ(error.getProps().find("key")->toUTF8(), "some/key");

  // No server at all: a transport error after the retries.
  s3::CS3Client::Settings settings = settingsFor(server);
  {
    ScriptedServer gone({ScriptedServer::reply(200, "")});
    settings.endpoint = gone.endpoint();
  }
  settings.maxAttempts = 2;
  const s3::CS3Response none = s3::CS3Client(settings).perform(getRequest());
  EXPECT_EQ(none.status, 0);
  EXPECT_FALSE(none.transportError.empty());
  EXPECT_EQ(none.attempts, 2);
}

}  // namespace
}  // namespace fleck::test
