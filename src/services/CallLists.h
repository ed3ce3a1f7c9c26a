#pragma once

#include <memory>
#include <new>

// The lists of one call path (sequenced or live): the owner's own, and a pair for each
// depth of call the host makes from inside the filter's, where the outer call's lists
// are still the filter's. All live as long as their owner (an instance, or a helper's
// stub), so a filter that kept one finds it alive at its next call.
template <class List>
struct CallPath {
    static const int kMaxDepth = 16;
    List input, output;
    int depth = 0;
    std::unique_ptr<List> nested[2 * kMaxDepth];
};

// The lists of one filter call, emptied at its end, a block both hold freed once.
// Not ok when calls nest too deep or memory runs out: the call then leaves the filter out.
template <class List>
class CallLists {
public:
    explicit CallLists(CallPath<List>& path) : path_(path) {
        const int d = path.depth++;
        if (d == 0) {
            input_ = &path.input;
            output_ = &path.output;
        } else if (d <= CallPath<List>::kMaxDepth) {
            std::unique_ptr<List>& in = path.nested[2 * (d - 1)];
            std::unique_ptr<List>& out = path.nested[2 * (d - 1) + 1];
            if (!in) in.reset(new (std::nothrow) List);
            if (!out) out.reset(new (std::nothrow) List);
            if (in && out) {
                input_ = in.get();
                output_ = out.get();
            }
        }
    }
    ~CallLists() {
        if (input_) List::clearTogether(*output_, *input_);
        --path_.depth;
    }
    CallLists(const CallLists&) = delete;
    CallLists& operator=(const CallLists&) = delete;

    bool ok() const { return input_ != nullptr; }
    List& input() { return *input_; }
    List& output() { return *output_; }

private:
    CallPath<List>& path_;
    List* input_ = nullptr;
    List* output_ = nullptr;
};
