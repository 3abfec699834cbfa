#pragma once
// A catalogue message's parameter may carry a reason after a tab: the part
// before fills "%1" and the reason ends the text after ": " (a failure's
// system reason, as "rc: 10061 (Connection refused)").
inline constexpr char kCatalogueReasonMark = '\t';
