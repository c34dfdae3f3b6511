#pragma once

// I420 pictures for the sinks' tests: every sample a known function of its place and of the
// picture's number, in planes whose lines are longer than the picture (so strides are honoured).

#include <algorithm>
#include <cstdint>
#include <vector>

#include "vistrelo-tv/PictureSink.h"

namespace vistrelo::tv::test {

inline uint8_t lumaAt(int x, int y, int n) {
    return uint8_t(x + 2 * y + 7 * n);
}
inline uint8_t cbAt(int x, int y, int n) {
    return uint8_t(3 * x + y + n);
}
inline uint8_t crAt(int x, int y, int n) {
    return uint8_t(x + 5 * y + 2 * n);
}

class TestPicture {
  public:
    static constexpr int kPadding = 24;  // bytes past each line's end

    TestPicture(int width, int height, int number = 0, double time = 0) {
        const int cw = (width + 1) / 2, ch = (height + 1) / 2;
        const int strides[3] = {width + kPadding, cw + kPadding, cw + kPadding};
        const int widths[3] = {width, cw, cw};
        const int heights[3] = {height, ch, ch};
        for (int p = 0; p < 3; ++p) {
            _planes[p].assign(size_t(strides[p]) * size_t(heights[p]), 0xee);
            for (int y = 0; y < heights[p]; ++y) {
                for (int x = 0; x < widths[p]; ++x) {
                    const uint8_t v = p == 0   ? lumaAt(x, y, number)
                                      : p == 1 ? cbAt(x, y, number)
                                               : crAt(x, y, number);
                    _planes[p][size_t(y) * size_t(strides[p]) + size_t(x)] = v;
                }
            }
            _view.planes[p] = _planes[p].data();
            _view.strides[p] = strides[p];
        }
        _view.width = width;
        _view.height = height;
        _view.cameraTime = time;
    }
    // Moving keeps the planes where they are, so the view stays valid; a copy would not.
    TestPicture(TestPicture&&) = default;
    TestPicture(const TestPicture&) = delete;

    // Every sample of a plane the same value.
    static TestPicture flat(int width, int height, uint8_t y, uint8_t u, uint8_t v) {
        TestPicture picture(width, height);
        const uint8_t values[3] = {y, u, v};
        for (int p = 0; p < 3; ++p)
            std::fill(picture._planes[p].begin(), picture._planes[p].end(), values[p]);
        return picture;
    }
    const PictureView& view() const { return _view; }

  private:
    std::vector<uint8_t> _planes[3];
    PictureView _view;
};

}  // namespace vistrelo::tv::test
