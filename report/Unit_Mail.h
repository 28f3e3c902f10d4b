// Submission of the bug report as one mail.
#pragma once

#include <string>

// Sends BodyText as one plain-text mail from FromName <FromMailAddress> to ToMailAddress with
// SubjectText. Never lets an exception out: the caller cannot tell success from failure.
void MailSend(const std::u16string& FromName, const std::u16string& FromMailAddress,
              const std::u16string& ToMailAddress, const std::u16string& SubjectText,
              const std::u16string& BodyText);
