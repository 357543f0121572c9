#include "foundation/error_tables.h"

#include <gtest/gtest.h>

#include "foundation/http_reply.h"

using namespace quorvel;

namespace {

HTTPError detailed(const std::string& body) {
  return HTTPError("400 Client Error: Bad Request for url: https://id.example/v1/accounts:signUp", 400,
                   "https://id.example/v1/accounts:signUp", body);
}

template <typename E>
std::exception_ptr make(E e) {
  return std::make_exception_ptr(std::move(e));
}

struct DerivedFirebase : FirebaseException {
  using FirebaseException::FirebaseException;
};
struct SomethingElse {};
struct DerivedMediaStreamError : MediaStreamError {
  using MediaStreamError::MediaStreamError;
};
struct DerivedClosedError : ConnectionClosedError {
  using ConnectionClosedError::ConnectionClosedError;
};

HttpReply reply(int status, std::string reason = "Bad Request") {
  return HttpReply{status, std::move(reason), "https://id.example/v1/accounts:signUp?key=AIzaSECRET",
                   R"({"error": {"message": "EMAIL_EXISTS"}})"};
}

}  // namespace

TEST(RaiseForStatus, StatusTextsLikeTheHttpClientWithTheUrlScrubbed) {
  struct Row {
    int status;
    const char* reason;
    const char* text;  // nullptr: no error
  };
  const Row rows[] = {
      {200, "OK", nullptr},
      {399, "", nullptr},
      {400, "Bad Request",
       "400 Client Error: Bad Request for url: https://id.example/v1/accounts:signUp?key=***"},
      {404, "Not Found",
       "404 Client Error: Not Found for url: https://id.example/v1/accounts:signUp?key=***"},
      {500, "Internal Server Error",
       "500 Server Error: Internal Server Error for url: https://id.example/v1/accounts:signUp?key=***"},
      {599, "", "599 Server Error:  for url: https://id.example/v1/accounts:signUp?key=***"},
      {600, "", nullptr},
  };
  for (const auto& r : rows) {
    auto rep = reply(r.status, r.reason);
    if (!r.text) {
      EXPECT_NO_THROW(rep.raise_for_status()) << r.status;
      continue;
    }
    try {
      rep.raise_for_status();
      ADD_FAILURE() << r.status << " did not raise";
    } catch (const HTTPError& e) {
      EXPECT_EQ(e.status_text(), r.text);
      EXPECT_STREQ(e.what(), r.text);
      EXPECT_EQ(e.status(), r.status);
      EXPECT_FALSE(e.is_detailed());
      EXPECT_EQ(e.url().find("SECRET"), std::string::npos);
    }
  }
}

TEST(RaiseDetailedError, SuccessReturnsQuietly) {
  EXPECT_NO_THROW(raise_detailed_error<FirebaseException>(reply(200, "OK")));
  EXPECT_NO_THROW(raise_detailed_error<VoiceConversionException>(reply(302, "Found")));
}

TEST(RaiseDetailedError, FirebaseKindCarriesTheDetailedErrorWithTheBody) {
  auto rep = reply(400);
  try {
    raise_detailed_error<FirebaseException>(rep);
    FAIL();
  } catch (const DerivedFirebase&) {
    FAIL() << "wrong kind";
  } catch (const FirebaseException& e) {
    ASSERT_NE(e.http_error(), nullptr);
    EXPECT_EQ(*e.http_error()->body(), rep.text);
    EXPECT_EQ(e.http_error()->status(), 400);
    EXPECT_NE(std::string(e.what()).find("EMAIL_EXISTS"), std::string::npos);
    EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos);
  }
}

TEST(RaiseDetailedError, AnalyticsKindCarriesTheDetailedError) {
  try {
    raise_detailed_error<AnalyticsException>(reply(503, "Service Unavailable"));
    FAIL();
  } catch (const AnalyticsException& e) {
    EXPECT_EQ(e.http_error().status(), 503);
    EXPECT_TRUE(e.http_error().is_detailed());
  }
}

TEST(RaiseDetailedError, ConversionKindWrapsTheDetailedErrorAloneAndIsShown) {
  try {
    raise_detailed_error<VoiceConversionException>(reply(401, "Unauthorized"));
    FAIL();
  } catch (const VoiceConversionException& e) {
    EXPECT_STREQ(e.what(), "");
    EXPECT_TRUE(e.message().empty());
    EXPECT_TRUE(e.show_in_gui());
    try {
      std::rethrow_exception(e.parent_exception());
    } catch (const HTTPError& parent) {
      EXPECT_EQ(parent.status(), 401);
      EXPECT_EQ(*parent.body(), reply(401).text);
    }
  }
}

TEST(RaiseDetailedError, AnyOtherKindAlsoOneDerivedFromFirebaseGetsTheHttpErrorItself) {
  auto expect_http_error = [](auto raise) {
    try {
      raise();
      ADD_FAILURE() << "no error";
    } catch (const FirebaseException&) {
      ADD_FAILURE() << "a program kind was raised";
    } catch (const HTTPError& e) {
      EXPECT_TRUE(e.is_detailed());
      EXPECT_EQ(*e.body(), reply(400).text);
    }
  };
  expect_http_error([] { raise_detailed_error<DerivedFirebase>(reply(400)); });
  expect_http_error([] { raise_detailed_error<SomethingElse>(reply(400)); });
  expect_http_error([] { raise_detailed_error<HTTPError>(reply(400)); });
}

TEST(FirebaseErrors, ReasonsAndMessagesByTable) {
  struct Row {
    const char* body;
    std::vector<std::string> reasons;
    const char* message;
  };
  const Row rows[] = {
      {R"({"error": {"message": "API_KEY_INVALID"}})", {"API_KEY_INVALID"}, "Internal error, use proper key"},
      {R"({"error": {"message": "INVALID_EMAIL"}})",
       {"INVALID_EMAIL"},
       "The email address is badly formatted"},
      {R"({"error": {"message": "MISSING_PASSWORD"}})", {"MISSING_PASSWORD"}, "Empty password"},
      {R"({"error": {"message": "EMAIL_NOT_FOUND"}})",
       {"EMAIL_NOT_FOUND"},
       "There is no account corresponding to this email"},
      {R"({"error": {"message": "EMAIL_EXISTS"}})",
       {"EMAIL_EXISTS"},
       "The email address is already in use by another account"},
      {R"({"error": {"message": "INVALID_PASSWORD"}})", {"INVALID_PASSWORD"}, "Wrong password"},
      {R"({"error": {"message": "WEAK_PASSWORD"}})",
       {"WEAK_PASSWORD"},
       "The password must be 6 characters long or more"},
      {R"({"error": {"message": "TOO_MANY_ATTEMPTS_TRY_LATER"}})",
       {"TOO_MANY_ATTEMPTS_TRY_LATER"},
       "Too many attempts, try again later or reset password"},
      {R"({"error": {"message": "INVALID_LOGIN_CREDENTIALS"}})",
       {"INVALID_LOGIN_CREDENTIALS"},
       "Wrong email or password"},
      {R"({"error": {"message": "USER_DISABLED"}})", {"USER_DISABLED"}, "This account has been disabled"},
      {R"({"error": {"message": "USER_NOT_FOUND"}})", {"USER_NOT_FOUND"}, "This account no longer exists"},
      {R"({"error": {"message": "INVALID_REFRESH_TOKEN"}})",
       {"INVALID_REFRESH_TOKEN"},
       "Your session is no longer valid, please sign in again"},
      {R"({"error": {"message": "TOKEN_EXPIRED", "status": "INVALID_ARGUMENT"}})",
       {"TOKEN_EXPIRED"},
       "Your session has expired, please sign in again"},
      {R"({"error": {"message": "INVALID_ID_TOKEN"}})",
       {"INVALID_ID_TOKEN"},
       "Your session is no longer valid, please sign in again"},
      {R"({"error": {"message": "CREDENTIAL_TOO_OLD_LOGIN_AGAIN"}})",
       {"CREDENTIAL_TOO_OLD_LOGIN_AGAIN"},
       "For your security, please sign in again and retry"},
      // The two prefix codes.
      {R"({"error": {"code": 400, "message": "WEAK_PASSWORD : Password should be at least 6 characters"}})",
       {"WEAK_PASSWORD"},
       "The password must be 6 characters long or more"},
      {R"({"error": {"message": "TOO_MANY_ATTEMPTS_TRY_LATER : Access disabled"}})",
       {"TOO_MANY_ATTEMPTS_TRY_LATER"},
       "Too many attempts, try again later or reset password"},
      // Every other code matches only exactly.
      {R"({"error": {"message": "INVALID_PASSWORD : more"}})", {"INVALID_PASSWORD : more"}, "unknown error"},
      {R"({"error": {"message": "SOMETHING_NEW"}})", {"SOMETHING_NEW"}, "unknown error"},
      // Details win over the message.
      {R"({"error": {"message": "EMAIL_EXISTS", "details": [{"reason": "INVALID_EMAIL"}]}})",
       {"INVALID_EMAIL"},
       "The email address is badly formatted"},
      {R"({"error": {"details": [{"reason": "API_KEY_INVALID"}, {"reason": "SERVICE_DISABLED"}]}})",
       {"API_KEY_INVALID", "SERVICE_DISABLED"},
       "Internal error, use proper key"},
      // An empty details list: no reason, the default text.
      {R"({"error": {"details": [], "message": "EMAIL_EXISTS"}})", {}, "unknown error"},
  };
  for (const auto& r : rows) {
    auto err = detailed(r.body);
    EXPECT_TRUE(FirebaseErrors::is_firebase_error(err)) << r.body;
    FirebaseErrors table(err);
    EXPECT_EQ(table._reasons, r.reasons) << r.body;
    EXPECT_EQ(table.get_message(), r.message) << r.body;
    ASSERT_EQ(table.get().size(), r.reasons.size());
  }
}

TEST(FirebaseErrors, GetListsRecordsInOrderWithErrorThenMessage) {
  FirebaseErrors table(
      detailed(R"({"error": {"details": [{"reason": "API_KEY_INVALID"}, {"reason": "X"}]}})"));
  EXPECT_EQ(table.get().dump(), R"([{"error":"API_KEY_INVALID","message":"Internal error, use proper key"},)"
                                R"({"error":"X","message":"unknown error"}])");
  EXPECT_EQ(FirebaseErrors(detailed(R"({"error": {"details": []}})")).get().dump(), "[]");
}

TEST(FirebaseErrors, RepliesNotInTheProvidersFormFailConstructionAndAreNoFirebaseErrors) {
  const char* bodies[] = {
      "<html><body>502 Bad Gateway</body></html>",
      "",
      "[]",
      R"({"message": "EMAIL_EXISTS"})",
      R"({"error": {"code": 400}})",
      R"({"error": {"details": [{"type": "x"}]}})",
      R"({"error": {"message": 17}})",
      R"({"error": "invalid_grant"})",
  };
  for (const char* body : bodies) {
    auto err = detailed(body);
    EXPECT_FALSE(FirebaseErrors::is_firebase_error(err)) << body;
    EXPECT_THROW(FirebaseErrors{err}, std::exception) << body;
  }
  HTTPError plain("400 Client Error: Bad Request for url: u", 400, "u");
  EXPECT_FALSE(FirebaseErrors::is_firebase_error(plain));
  EXPECT_THROW(FirebaseErrors{plain}, ValueError);
}

TEST(FirebaseErrors, ExplainAcceptsAnyValue) {
  EXPECT_EQ(FirebaseErrors::_explain("EMAIL_EXISTS"),
            "The email address is already in use by another account");
  EXPECT_EQ(FirebaseErrors::_explain(42), "unknown error");
  EXPECT_EQ(FirebaseErrors::_explain(nullptr), "unknown error");
}

TEST(VoiceConversionErrors, ReasonsByExactKind) {
  struct Row {
    const char* name;
    std::exception_ptr err;
    std::vector<int> reasons;
    const char* message;
  };
  const char* fallback = "Service or network problem. Try again later";
  const Row rows[] = {
      {"closed 1013",
       make(ConnectionClosedError(1013, "try again later")),
       {1013},
       "Too many user connections. Try again later"},
      {"closed 1003", make(ConnectionClosedError(1003, "")), {1003}, "Unsupported Data"},
      {"closed 4000", make(ConnectionClosedError(4000, "")), {4000}, fallback},
      {"no close frame", make(ConnectionClosedError(1006, "")), {1006}, fallback},
      {"closed without code", make(ConnectionClosedError(std::nullopt, "")), {-1}, fallback},
      {"closed OK 1000", make(ConnectionClosedOK(1000, "")), {-1}, fallback},
      {"closed OK 1001", make(ConnectionClosedOK(1001, "")), {-1}, fallback},
      {"derived closed error", make(DerivedClosedError(1013, "")), {-1}, fallback},
      {"invalid uri", make(InvalidURI("bad")), {-1}, fallback},
      {"refused", make(ConnectionRefusedError("refused")), {-1}, fallback},
      {"media ended", make(MediaStreamError()), {}, fallback},
      {"derived media error", make(DerivedMediaStreamError()), {-1}, fallback},
      {"http error", make(HTTPError("500 Server Error: x for url: u", 500, "u")), {-1}, fallback},
      {"value error", make(ValueError("x")), {-1}, fallback},
      {"not std", std::make_exception_ptr(7), {-1}, fallback},
      {"none", std::exception_ptr(), {-1}, fallback},
  };
  for (const auto& r : rows) {
    VoiceConversionErrors table(r.err);
    EXPECT_EQ(table._reasons, r.reasons) << r.name;
    EXPECT_EQ(table.get_message(), r.message) << r.name;
    EXPECT_EQ(table.get().size(), r.reasons.size()) << r.name;
  }
  EXPECT_EQ(VoiceConversionErrors(make(ConnectionClosedError(1013, ""))).get().dump(),
            R"([{"error":1013,"message":"Too many user connections. Try again later"}])");
  EXPECT_EQ(VoiceConversionErrors::_explain("1013"), fallback);
}
