#pragma once
// Helpers of the tests that walk a program's windows for their help ids:
// the ids come from the widgets themselves, as a help request finds them.
#include "basui/help_file.h"
#include "basui/ui/kvn_help.h"

#include <QWidget>

#include <cstdint>
#include <string>
#include <vector>

namespace kvn_test {

// The help ids of a window, dialog, page or bar: its page and the pages of
// the panels and pages in it, then every control in it, as a help request on
// that control asks for it.
inline std::vector<uint32_t> HelpIdsOf(const QWidget* root)
{
    std::vector<uint32_t> ids;
    if (const int templateId = CKvnHelp::TemplateOf(root))
        ids.push_back(kvn::help::ResourceHelpId(templateId));
    for (const QWidget* widget : root->findChildren<const QWidget*>()) {
        if (const int templateId = CKvnHelp::TemplateOf(widget); templateId && !widget->isWindow())
            ids.push_back(kvn::help::ResourceHelpId(templateId));
        const int control = CKvnHelp::ControlIdOf(widget);
        if (!control)
            continue;
        const CKvnHelp::Request request = CKvnHelp::Resolve(widget);
        if (request.controlId == control && request.ControlHelpId())
            ids.push_back(request.ControlHelpId());
    }
    return ids;
}

// The anchors of the ids that have no topic in the file ("" when all have).
inline std::string MissingTopics(const CKvnHelpFile& file, const std::vector<uint32_t>& ids)
{
    std::string missing;
    for (const uint32_t id : ids) {
        if (!file.HasTopic(id))
            missing += kvn::help::AnchorOfHelpId(id) + " ";
    }
    return missing;
}

} // namespace kvn_test
