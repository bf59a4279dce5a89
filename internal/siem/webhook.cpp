#include <curl/curl.h>

#include <mutex>
#include <vector>

#include "internal/siem/sender.h"

namespace quarn::siem {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Drops the response body unread.
size_t Discard(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

// Idle easy handles. A handle belongs to one request at a time; keeping it
// afterwards keeps its open connections for the next event.
class HandlePool {
 public:
  ~HandlePool() {
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }
  CURL* Acquire() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void Release(CURL* h) {
    if (h == nullptr) return;
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

 private:
  static constexpr size_t kMaxIdle = 16;
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

class webhookSender final : public Sender {
 public:
  webhookSender(std::string url, std::chrono::milliseconds timeout) : url_(std::move(url)), timeout_(timeout) {
    GlobalInit();
  }
  ~webhookSender() override { curl_slist_free_all(headers_); }

  base::Error Send(Event e) override {
    std::string body = EncodeEventJSON(e);
    CURL* h = pool_.Acquire();
    if (h == nullptr) return base::Error("siem webhook: cannot create an HTTP client handle");
    curl_easy_reset(h);  // options only; the handle's connections stay
    curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    pool_.Release(h);

    if (rc != CURLE_OK) {
      // The library's message names host and port at most, never the
      // address's path or query, where a token may sit.
      std::string msg = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
      return base::Error("siem webhook post: " + msg);
    }
    if (status < 200 || status > 299) return base::Error("siem webhook returned status " + std::to_string(status));
    return {};
  }

 private:
  static curl_slist* MakeHeaders() {
    curl_slist* l = curl_slist_append(nullptr, "Content-Type: application/json");
    // Without this the library would announce larger bodies with
    // "Expect: 100-continue" and wait for the server's go-ahead.
    return curl_slist_append(l, "Expect:");
  }

  std::string url_;
  std::chrono::milliseconds timeout_;
  curl_slist* headers_ = MakeHeaders();
  HandlePool pool_;
};

}  // namespace

std::shared_ptr<Sender> NewWebhookSender(std::string url, std::chrono::milliseconds timeout) {
  return std::make_shared<webhookSender>(std::move(url), timeout);
}

}  // namespace quarn::siem
