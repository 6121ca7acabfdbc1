// The full-screen interface (ncursesw with its panel library): a stack of
// named pages, the main page with its forms, modal dialogs, text popups and
// the folder browser.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "deployer.hpp"

namespace kvxdeploy {

struct Page;

class GUI {
public:
    Deployer deployer;

    int run();  // gives the exit status
    void stop() { stopped_ = true; }

    // An error, and the warnings of a deployment that stands all the same.
    void errorMessage(const std::string& text, const Warnings& warnings = {});
    void helpPopup();
    void logPopup();
    void automatePopup();
    void confirmDeploy();
    void browserPopup(const std::string& label, bool showFiles, std::function<void(const std::string&)> callback);

    // The stack of pages: the last one is on top and has the focus.
    void addPage(std::unique_ptr<Page> page);
    void closePopup(const std::string& name);
    Page* top() const;
    bool hasPage(const std::string& name) const;

private:
    std::vector<std::unique_ptr<Page>> pages_;
    // Pages closed during a handler, freed once it has returned.
    std::vector<std::unique_ptr<Page>> graveyard_;
    bool stopped_ = false;
    bool deployed_ = false;  // a confirmed copy succeeded
    Warnings warnings_;      // of the last deployment
    // The error dialog over a text already made fit to be shown.
    void errorDialog(const std::string& shown);
    void deployedWithWarnings();
    int rows_ = 0, cols_ = 0;
    void relayout();
    void draw();
};

// A screen over a new job, or the error that prevents one.
std::pair<std::unique_ptr<GUI>, Error> NewGUI();

}  // namespace kvxdeploy
