/*
 * Builds furniture, fittings and garden pieces for a house model out of boxes, rods, cylinders,
 * lathed profiles and blobs, and adds them straight to a MeshBuilder. Pieces are written in local
 * coordinates in metres with y up, so the caller sets the builder's transform with place before
 * calling a piece; that transform is the state the calls share. Some pieces are centred on the
 * origin, others have their back on z = 0 and face +z. The helpers legs and baseUnits supply parts
 * that several pieces repeat, and pieces with irregular shapes take a seed from the caller.
 */
#include "Furniture.hpp"

#include <cmath>

#include <glm/gtc/matrix_transform.hpp>

#include "HouseModel.hpp"

namespace qm::house::furniture {

using glm::vec3;

// The piece is turned about its own origin first and then moved to (x, y, z), as the rightmost
// factor acts first. With yawDeg = 90 a front that faces +z ends up facing +x. The new transform
// replaces the old one and holds for everything added until the next change.
void place(MeshBuilder& mb, float x, float y, float z, float yawDeg) {
    glm::mat4 m = glm::translate(glm::mat4(1.0f), vec3(x, y, z));
    m = glm::rotate(m, glm::radians(yawDeg), vec3(0, 1, 0));
    mb.setTransform(m);
}

namespace {
// Four legs under a rectangle, inset by `inset`.
void legs(MeshBuilder& mb, int mat, float w, float d, float inset, float h, float r, int seg = 20) {
    // The rectangle is centred on the local origin and the feet stand at y = 0. Bit 0 of i picks
    // the side in x and bit 1 the side in z, so 0 to 3 visit the four corners once. With w = 1.9
    // and inset = 0.05 the legs stand at x = -0.9 and 0.9.
    for (int i = 0; i < 4; ++i) {
        const float x = (i & 1 ? 1 : -1) * (0.5f * w - inset), z = (i & 2 ? 1 : -1) * (0.5f * d - inset);
        mb.cylinder(mat, {x, 0, z}, r, h, seg);
    }
}
} // namespace

// Centred on the origin with the back towards -z. The scatter cushions have a fixed size, so the
// width should be at least 1.4: inner is then 1.0 and the two just meet in the middle.
void sofa(MeshBuilder& mb, float width, int fabric) {
    const float depth = 0.92f, seatH = 0.44f, armW = 0.2f;
    legs(mb, MatWalnut, width - 0.1f, depth - 0.1f, 0.05f, 0.1f, 0.02f);
    mb.roundedBox(fabric, {-0.5f * width, 0.1f, -0.5f * depth}, {0.5f * width, 0.3f, 0.5f * depth}, 0.04f,
                  12);
    const float inner = width - 2 * armW;
    const int seats = 3;
    for (int s = 0; s < seats; ++s) {
        // The space between the arms is split evenly: a width of 2.2 leaves inner = 1.8 and seats
        // that start at -0.9, -0.3 and 0.3. The insets of 0.005 and 0.01 leave narrow gaps between
        // neighbours.
        const float x0 = -0.5f * inner + s * inner / seats, x1 = x0 + inner / seats;
        mb.roundedBox(fabric, {x0 + 0.005f, 0.3f, -0.5f * depth + 0.2f},
                      {x1 - 0.005f, seatH, 0.5f * depth - 0.02f}, 0.06f, 16);
        mb.roundedBox(fabric, {x0 + 0.01f, 0.42f, -0.5f * depth + 0.02f},
                      {x1 - 0.01f, 0.86f, -0.5f * depth + 0.24f}, 0.08f, 16);
    }
    mb.roundedBox(fabric, {-0.5f * width, 0.3f, -0.5f * depth}, {0.5f * width, 0.8f, -0.5f * depth + 0.14f},
                  0.05f, 12);
    for (int side = -1; side <= 1; side += 2) {
        const float x0 = side < 0 ? -0.5f * width : 0.5f * width - armW;
        mb.roundedBox(fabric, {x0, 0.3f, -0.5f * depth}, {x0 + armW, 0.64f, 0.5f * depth}, 0.07f, 16);
    }
    // Scatter cushions.
    mb.roundedBox(fabric, {-0.5f * inner + 0.05f, 0.44f, -0.26f}, {-0.5f * inner + 0.5f, 0.86f, -0.12f},
                  0.07f, 12);
    mb.roundedBox(MatRugFabric, {0.5f * inner - 0.5f, 0.44f, -0.26f}, {0.5f * inner - 0.05f, 0.86f, -0.12f},
                  0.07f, 12);
}

void armchair(MeshBuilder& mb, int fabric) {
    const float w = 0.85f, d = 0.85f;
    legs(mb, MatWalnut, w - 0.1f, d - 0.1f, 0.05f, 0.12f, 0.018f);
    mb.roundedBox(fabric, {-0.5f * w, 0.12f, -0.5f * d}, {0.5f * w, 0.3f, 0.5f * d}, 0.04f, 12);
    mb.roundedBox(fabric, {-0.28f, 0.3f, -0.25f}, {0.28f, 0.45f, 0.4f}, 0.06f, 16);
    mb.roundedBox(fabric, {-0.5f * w, 0.3f, -0.5f * d}, {0.5f * w, 0.92f, -0.5f * d + 0.2f}, 0.08f, 16);
    for (int side = -1; side <= 1; side += 2) {
        const float x0 = side < 0 ? -0.5f * w : 0.5f * w - 0.14f;
        mb.roundedBox(fabric, {x0, 0.3f, -0.5f * d}, {x0 + 0.14f, 0.62f, 0.5f * d}, 0.06f, 14);
    }
}

// The bowl's profile is a list of radius and height pairs measured from its own base: up the
// outside, over the rim and down the inside to 0.03, which gives the wall a thickness.
void coffeeTable(MeshBuilder& mb) {
    mb.roundedBox(MatOak, {-0.6f, 0.36f, -0.35f}, {0.6f, 0.41f, 0.35f}, 0.015f, 8);
    mb.box(MatOak, {-0.55f, 0.12f, -0.3f}, {0.55f, 0.14f, 0.3f});
    legs(mb, MatOak, 1.14f, 0.64f, 0.03f, 0.36f, 0.022f, 24);
    // A bowl and two books on the top.
    mb.lathe(MatCeramic, {0.25f, 0.41f, 0.0f},
             {{0.0f, 0.0f},
              {0.06f, 0.0f},
              {0.11f, 0.03f},
              {0.14f, 0.08f},
              {0.135f, 0.085f},
              {0.1f, 0.035f},
              {0.0f, 0.03f}},
             32);
    mb.box(MatBookBlue, {-0.4f, 0.41f, -0.12f}, {-0.12f, 0.435f, 0.1f});
    mb.box(MatBookOchre, {-0.38f, 0.435f, -0.1f}, {-0.14f, 0.455f, 0.08f});
}

void tvUnit(MeshBuilder& mb, float width) {
    const float d = 0.42f;
    mb.box(MatWalnut, {-0.5f * width, 0.12f, 0.0f}, {0.5f * width, 0.55f, d});
    legs(mb, MatBlackMetal, width - 0.1f, d, 0.06f, 0.12f, 0.015f);
    for (int i = 0; i < 3; ++i) {
        const float x0 = -0.5f * width + 0.02f + i * (width - 0.04f) / 3.0f,
                    x1 = x0 + (width - 0.04f) / 3.0f - 0.01f;
        mb.box(MatWalnut, {x0, 0.14f, d}, {x1, 0.53f, d + 0.015f});
        mb.rod(MatBlackMetal, {0.5f * (x0 + x1) - 0.08f, 0.47f, d + 0.035f},
               {0.5f * (x0 + x1) + 0.08f, 0.47f, d + 0.035f}, 0.007f, 10);
    }
    // The television: a thin body with a lit screen, on a foot.
    const float tw = 1.45f, th = 0.83f, ty = 0.66f;
    mb.box(MatBlackMetal, {-0.2f, 0.55f, 0.12f}, {0.2f, 0.565f, 0.3f});
    mb.box(MatBlackMetal, {-0.03f, 0.565f, 0.18f}, {0.03f, ty + 0.05f, 0.21f});
    mb.box(MatBlackMetal, {-0.5f * tw, ty, 0.21f}, {0.5f * tw, ty + th, 0.245f});
    // The screen lies half a millimetre in front of the body's face at 0.245; on the same plane
    // the two surfaces would flicker through each other.
    mb.quad(MatScreen, {-0.5f * tw + 0.012f, ty + 0.012f, 0.2455f},
            {0.5f * tw - 0.012f, ty + 0.012f, 0.2455f}, {0.5f * tw - 0.012f, ty + th - 0.012f, 0.2455f},
            {-0.5f * tw + 0.012f, ty + th - 0.012f, 0.2455f});
}

void rug(MeshBuilder& mb, float w, float d, int mat) {
    mb.roundedBox(mat, {-0.5f * w, 0.0f, -0.5f * d}, {0.5f * w, 0.012f, 0.5f * d}, 0.005f, 4);
}

// The back is on z = 0. The layout depends on the seed and on the order of the hash01 calls, since
// n runs on across all shelves: one call more or less shifts every draw after it.
void bookshelf(MeshBuilder& mb, float width, float height, std::uint32_t seed) {
    const float d = 0.32f, t = 0.025f;
    mb.box(MatPaintedWood, {-0.5f * width, 0.0f, 0.0f}, {-0.5f * width + t, height, d});
    mb.box(MatPaintedWood, {0.5f * width - t, 0.0f, 0.0f}, {0.5f * width, height, d});
    mb.box(MatPaintedWood, {-0.5f * width + t, 0.0f, 0.0f}, {0.5f * width - t, height, 0.012f});
    const int shelves = 5;
    // Five gaps need six boards: with height = 2.025 the step is 0.4, and the top board lies at
    // 2.0 and ends at the full height.
    const float step = (height - t) / shelves;
    const int bookMats[4] = {MatBookRed, MatBookBlue, MatBookOchre, MatBookGreen};
    std::uint32_t n = 0;
    for (int s = 0; s <= shelves; ++s) {
        const float y = s * step;
        mb.box(MatPaintedWood, {-0.5f * width + t, y, 0.012f}, {0.5f * width - t, y + t, d});
        if (s == shelves) break;
        float x = -0.5f * width + t + 0.01f;
        while (true) {
            const float bw = 0.018f + 0.03f * hash01(seed, n++);
            // Books take 0.6 to 0.9 of the step when hash01 stays within 0 to 1. The free space is
            // step - t, so the tallest clear the next board from a step of 0.25, a height of about
            // 1.28.
            const float bh = 0.6f * step + 0.3f * step * hash01(seed, n++);
            const float bd = 0.16f + 0.1f * hash01(seed, n++);
            // Ends the row once a book would pass the right side. The test comes after three
            // draws, so the book that did not fit has still used up its numbers.
            if (x + bw > 0.5f * width - t - 0.01f) break;
            // The mask keeps the index within 0 to 3 even for a draw of exactly 1, where 4 & 3
            // gives 0.
            const int mat = bookMats[static_cast<int>(hash01(seed, n++) * 4.0f) & 3];
            if (hash01(seed, n++) < 0.08f) {
                x += bw + 0.04f; // a gap
                continue;
            }
            mb.box(mat, {x, y + t, 0.02f}, {x + bw, y + t + bh, 0.02f + bd});
            x += bw + 0.002f;
        }
    }
}

void plant(MeshBuilder& mb, float height, std::uint32_t seed) {
    const float r = 0.16f + 0.04f * height;
    // The profile climbs the outside of the pot, turns in at the rim and closes on the axis at
    // 0.33 of the height, which forms the surface of the soil.
    mb.lathe(MatTerracotta, {0, 0, 0},
             {{0.0f, 0.0f},
              {0.75f * r, 0.0f},
              {r, 0.33f * height},
              {1.04f * r, 0.35f * height},
              {0.96f * r, 0.35f * height},
              {0.0f, 0.33f * height}},
             32);
    mb.cylinder(MatBark, {0, 0.3f * height, 0}, 0.015f, 0.35f * height, 10, false);
    mb.blob(MatLeaf, {0.0f, 0.75f * height, 0.0f}, {0.35f * height, 0.3f * height, 0.35f * height}, 3, 0.5f,
            seed);
    mb.blob(MatLeaf, {0.1f * height, 0.55f * height, -0.05f}, {0.2f * height, 0.16f * height, 0.2f * height},
            3, 0.5f, seed + 1);
}

void floorLamp(MeshBuilder& mb) {
    mb.cylinder(MatBlackMetal, {0, 0, 0}, 0.16f, 0.02f, 32);
    mb.cylinder(MatBlackMetal, {0, 0.02f, 0}, 0.012f, 1.45f, 12, false);
    // Neither end of this profile reaches the axis, so the shade is open above and below. It
    // surrounds the top of the pole, which ends at 1.47.
    mb.lathe(MatBedLinen, {0, 1.3f, 0}, {{0.2f, 0.0f}, {0.2f, 0.02f}, {0.14f, 0.28f}, {0.138f, 0.28f}}, 40);
}

void diningTable(MeshBuilder& mb, float length, float width) {
    mb.roundedBox(MatOak, {-0.5f * length, 0.72f, -0.5f * width}, {0.5f * length, 0.76f, 0.5f * width},
                  0.012f, 8);
    // The two aprons run from leg centre to leg centre. They rely on the inset of 0.1 handed to
    // legs below, so a change there has to be made here too.
    mb.box(MatOak, {-0.5f * length + 0.1f, 0.64f, -0.5f * width + 0.08f},
           {0.5f * length - 0.1f, 0.72f, -0.5f * width + 0.1f});
    mb.box(MatOak, {-0.5f * length + 0.1f, 0.64f, 0.5f * width - 0.1f},
           {0.5f * length - 0.1f, 0.72f, 0.5f * width - 0.08f});
    legs(mb, MatOak, length, width, 0.1f, 0.72f, 0.03f, 24);
    // A vase with a runner.
    mb.box(MatBedLinen, {-0.6f, 0.76f, -0.15f}, {0.6f, 0.763f, 0.15f});
    mb.lathe(MatCeramic, {0, 0.763f, 0},
             {{0.0f, 0.0f},
              {0.05f, 0.0f},
              {0.07f, 0.08f},
              {0.04f, 0.2f},
              {0.05f, 0.25f},
              {0.045f, 0.25f},
              {0.0f, 0.1f}},
             32);
}

void chair(MeshBuilder& mb) {
    const float w = 0.45f, d = 0.48f;
    for (int i = 0; i < 4; ++i) {
        const float x = (i & 1 ? 1 : -1) * (0.5f * w - 0.03f), z = (i & 2 ? 1 : -1) * (0.5f * d - 0.03f);
        // Bit 1 marks the front pair, at positive z. Those legs stop inside the seat board at
        // 0.45, while the rear pair goes on to 0.9 as posts for the three back slats, the highest
        // of which ends at 0.86.
        const float h = (i & 2) ? 0.45f : 0.9f;
        mb.cylinder(MatOak, {x, 0, z}, 0.016f, h, 16);
    }
    mb.roundedBox(MatOak, {-0.5f * w, 0.43f, -0.5f * d}, {0.5f * w, 0.46f, 0.5f * d}, 0.01f, 6);
    mb.roundedBox(MatSofaFabric, {-0.5f * w + 0.03f, 0.46f, -0.5f * d + 0.05f},
                  {0.5f * w - 0.03f, 0.5f, 0.5f * d - 0.03f}, 0.02f, 10);
    for (int k = 0; k < 3; ++k)
        mb.box(MatOak, {-0.5f * w + 0.03f, 0.62f + 0.1f * k, -0.5f * d + 0.015f},
               {0.5f * w - 0.03f, 0.66f + 0.1f * k, -0.5f * d + 0.045f});
    mb.rod(MatOak, {-0.5f * w + 0.03f, 0.15f, -0.5f * d + 0.03f},
           {-0.5f * w + 0.03f, 0.15f, 0.5f * d - 0.03f}, 0.01f, 10);
    mb.rod(MatOak, {0.5f * w - 0.03f, 0.15f, -0.5f * d + 0.03f}, {0.5f * w - 0.03f, 0.15f, 0.5f * d - 0.03f},
           0.01f, 10);
}

void barStool(MeshBuilder& mb) {
    mb.cylinder(MatSteel, {0, 0, 0}, 0.2f, 0.015f, 32);
    mb.cylinder(MatSteel, {0, 0.015f, 0}, 0.025f, 0.6f, 16, false);
    mb.torus(MatSteel, {0, 0.3f, 0}, 0.14f, 0.008f, 32, 8);
    mb.lathe(MatWalnut, {0, 0.615f, 0},
             {{0.0f, 0.0f}, {0.15f, 0.0f}, {0.18f, 0.03f}, {0.17f, 0.05f}, {0.0f, 0.045f}}, 40);
}

namespace {
// Plinth, carcass, worktop and door fronts of a straight run of base units.
void baseUnits(MeshBuilder& mb, float x0, float x1, float depth, bool fronts) {
    mb.box(MatBlackMetal, {x0, 0.0f, 0.05f}, {x1, 0.12f, depth - 0.06f});
    mb.box(MatCabinet, {x0, 0.12f, 0.0f}, {x1, 0.86f, depth - 0.04f});
    if (!fronts) return;
    // Rounds to the nearest count of doors 0.6 wide. A run of 3.2 gives 5.33, so 5 doors of 0.64;
    // a run of 0.9 gives 2 of 0.45. The lower limit of one also prevents a division by zero for
    // very short runs.
    const int doors = std::max(1, static_cast<int>((x1 - x0) / 0.6f + 0.5f));
    const float dw = (x1 - x0) / doors;
    for (int i = 0; i < doors; ++i) {
        const float a = x0 + i * dw + 0.003f, b = a + dw - 0.006f;
        mb.box(MatCabinet, {a, 0.13f, depth - 0.04f}, {b, 0.855f, depth - 0.02f});
        mb.rod(MatSteel, {a + 0.12f, 0.8f, depth - 0.02f + 0.03f}, {b - 0.12f, 0.8f, depth - 0.02f + 0.03f},
               0.006f, 10);
        mb.rod(MatSteel, {a + 0.12f, 0.8f, depth - 0.02f}, {a + 0.12f, 0.8f, depth + 0.01f}, 0.005f, 8);
        mb.rod(MatSteel, {b - 0.12f, 0.8f, depth - 0.02f}, {b - 0.12f, 0.8f, depth + 0.01f}, 0.005f, 8);
    }
}
} // namespace

// Runs from x = 0 to length with the back on z = 0. A negative sinkX or hobX means there is none;
// 0 counts as a position. A sink needs 0.4 of worktop on either side of its centre and a hob 0.3,
// or their parts run past the ends.
void kitchenRun(MeshBuilder& mb, float length, float sinkX, float hobX) {
    const float d = 0.62f;
    baseUnits(mb, 0.0f, length, d, true);
    // Worktop with the sink cut out: four slabs round the bowl.
    const float wt0 = 0.86f, wt1 = 0.9f;
    if (sinkX >= 0.0f) {
        const float s0 = sinkX - 0.4f, s1 = sinkX + 0.4f, z0 = 0.1f, z1 = 0.5f;
        mb.box(MatSteel, {0.0f, wt0, 0.0f}, {s0, wt1, d});
        mb.box(MatSteel, {s1, wt0, 0.0f}, {length, wt1, d});
        mb.box(MatSteel, {s0, wt0, 0.0f}, {s1, wt1, z0});
        mb.box(MatSteel, {s0, wt0, z1}, {s1, wt1, d});
        // The bowl: walls and floor of a recess.
        mb.quad(MatSteel, {s0, 0.7f, z0}, {s1, 0.7f, z0}, {s1, 0.7f, z1}, {s0, 0.7f, z1});
        mb.quad(MatSteel, {s0, 0.7f, z1}, {s1, 0.7f, z1}, {s1, wt0, z1}, {s0, wt0, z1});
        mb.quad(MatSteel, {s1, 0.7f, z0}, {s0, 0.7f, z0}, {s0, wt0, z0}, {s1, wt0, z0});
        mb.quad(MatSteel, {s0, 0.7f, z0}, {s0, 0.7f, z1}, {s0, wt0, z1}, {s0, wt0, z0});
        mb.quad(MatSteel, {s1, 0.7f, z1}, {s1, 0.7f, z0}, {s1, wt0, z0}, {s1, wt0, z1});
        mb.cylinder(MatChrome, {sinkX, 0.7f, 0.3f}, 0.04f, 0.004f, 24);
        // The tap: a column and an arched spout.
        mb.cylinder(MatChrome, {sinkX, wt1, 0.05f}, 0.025f, 0.05f, 24);
        mb.cylinder(MatChrome, {sinkX, wt1 + 0.05f, 0.05f}, 0.015f, 0.25f, 20, false);
        const int seg = 16;
        vec3 prev(sinkX, wt1 + 0.3f, 0.05f);
        for (int i = 1; i <= seg; ++i) {
            // Half a circle of radius 0.1 about z = 0.15: it starts on top of the column at z =
            // 0.05, is 0.1 higher half way, and comes down to the starting height at z = 0.25.
            const float a = 3.14159265f * float(i) / seg;
            const vec3 p(sinkX, wt1 + 0.3f + 0.1f * std::sin(a), 0.15f - 0.1f * std::cos(a));
            mb.rod(MatChrome, prev, p, 0.015f, 16, i == seg);
            prev = p;
        }
        mb.rod(MatChrome, {sinkX, wt1 + 0.2f, 0.05f}, {sinkX + 0.09f, wt1 + 0.24f, 0.05f}, 0.008f, 12);
    } else {
        mb.box(MatSteel, {0.0f, wt0, 0.0f}, {length, wt1, d});
    }
    if (hobX >= 0.0f) {
        mb.box(MatBlackGlass, {hobX - 0.3f, wt1, 0.06f}, {hobX + 0.3f, wt1 + 0.006f, 0.58f});
        const float rx[4] = {-0.15f, 0.15f, -0.15f, 0.15f}, rz[4] = {0.18f, 0.18f, 0.44f, 0.44f};
        for (int i = 0; i < 4; ++i)
            mb.torus(MatSteel, {hobX + rx[i], wt1 + 0.006f, rz[i]}, 0.085f, 0.003f, 48, 6);
        // The oven below the hob: black glass front with a steel bar.
        mb.box(MatBlackGlass, {hobX - 0.3f, 0.2f, d - 0.02f}, {hobX + 0.3f, 0.78f, d - 0.005f});
        mb.rod(MatSteel, {hobX - 0.25f, 0.72f, d + 0.03f}, {hobX + 0.25f, 0.72f, d + 0.03f}, 0.01f, 16);
    }
}

void wallCabinets(MeshBuilder& mb, float length, float bottom) {
    const float d = 0.34f, h = 0.72f;
    mb.box(MatCabinet, {0.0f, bottom, 0.0f}, {length, bottom + h, d - 0.02f});
    const int doors = std::max(1, static_cast<int>(length / 0.5f + 0.5f));
    const float dw = length / doors;
    for (int i = 0; i < doors; ++i) {
        const float a = i * dw + 0.003f, b = a + dw - 0.006f;
        mb.box(MatCabinet, {a, bottom + 0.003f, d - 0.02f}, {b, bottom + h - 0.003f, d});
        mb.rod(MatSteel, {a + 0.5f * dw - 0.06f, bottom + 0.05f, d + 0.025f},
               {a + 0.5f * dw + 0.06f, bottom + 0.05f, d + 0.025f}, 0.005f, 8);
    }
}

void tallUnit(MeshBuilder& mb, float width, float height) {
    mb.box(MatSteel, {-0.5f * width, 0.0f, 0.0f}, {0.5f * width, height, 0.64f});
    // The handles have fixed heights while this strip follows the unit's height. It falls between
    // them, from 1.3 to 1.45, for units about 2.1 to 2.3 tall.
    mb.box(MatBlackGlass, {-0.5f * width + 0.01f, height * 0.62f, 0.64f},
           {0.5f * width - 0.01f, height * 0.62f + 0.01f, 0.645f});
    mb.rod(MatChrome, {0.5f * width - 0.06f, 0.9f, 0.68f}, {0.5f * width - 0.06f, 1.3f, 0.68f}, 0.012f, 16);
    mb.rod(MatChrome, {0.5f * width - 0.06f, 1.45f, 0.68f}, {0.5f * width - 0.06f, 1.8f, 0.68f}, 0.012f, 16);
}

// Centred in x, with the doors on the side of z = depth. The top reaches 0.3 beyond the back at z
// = 0 but only 0.02 past the depth on the door side.
void island(MeshBuilder& mb, float length, float depth) {
    baseUnits(mb, -0.5f * length, 0.5f * length, depth, true);
    mb.roundedBox(MatOak, {-0.5f * length - 0.05f, 0.86f, -0.3f},
                  {0.5f * length + 0.05f, 0.9f, depth + 0.02f}, 0.01f, 8);
}

void bed(MeshBuilder& mb, float w, float l) {
    mb.roundedBox(MatOak, {-0.5f * w - 0.04f, 0.0f, 0.0f}, {0.5f * w + 0.04f, 1.05f, 0.07f}, 0.02f, 10);
    mb.roundedBox(MatSofaFabric, {-0.5f * w + 0.02f, 0.45f, 0.07f}, {0.5f * w - 0.02f, 1.0f, 0.13f}, 0.03f,
                  12);
    mb.box(MatOak, {-0.5f * w - 0.03f, 0.12f, 0.07f}, {0.5f * w + 0.03f, 0.3f, l});
    for (int i = 0; i < 4; ++i) {
        const float x = (i & 1 ? 1 : -1) * (0.5f * w - 0.04f), z = (i & 2) ? l - 0.06f : 0.13f;
        mb.cylinder(MatOak, {x, 0.0f, z}, 0.025f, 0.12f, 20);
    }
    mb.roundedBox(MatBedLinen, {-0.5f * w, 0.3f, 0.08f}, {0.5f * w, 0.52f, l - 0.02f}, 0.05f, 16);
    // Duvet folded back at the head, pillows on top.
    mb.roundedBox(MatDuvet, {-0.5f * w - 0.02f, 0.44f, 0.6f}, {0.5f * w + 0.02f, 0.58f, l}, 0.06f, 16);
    mb.roundedBox(MatDuvet, {-0.5f * w - 0.01f, 0.56f, 0.6f}, {0.5f * w + 0.01f, 0.62f, 0.9f}, 0.03f, 12);
    // Beds wider than 1.2 get two pillows. With w = 1.6 each has 0.75 of the width and is 0.71
    // wide after the gaps. Their front edge at 0.52 stays clear of the duvet, which starts at 0.6.
    const int pillows = w > 1.2f ? 2 : 1;
    const float pw = (w - 0.1f) / pillows;
    for (int p = 0; p < pillows; ++p) {
        const float x0 = -0.5f * w + 0.05f + p * pw;
        mb.roundedBox(MatBedLinen, {x0 + 0.02f, 0.52f, 0.14f}, {x0 + pw - 0.02f, 0.66f, 0.52f}, 0.07f, 16);
    }
}

void bedsideTable(MeshBuilder& mb) {
    mb.box(MatOak, {-0.22f, 0.12f, 0.0f}, {0.22f, 0.55f, 0.38f});
    legs(mb, MatOak, 0.44f, 0.76f, 0.03f, 0.12f, 0.015f);
    mb.box(MatOak, {-0.2f, 0.36f, 0.38f}, {0.2f, 0.53f, 0.395f});
    mb.sphere(MatSteel, {0.0f, 0.445f, 0.41f}, 0.015f, 10, 16);
    mb.box(MatBookRed, {-0.15f, 0.55f, 0.08f}, {0.05f, 0.58f, 0.3f});
}

void wardrobe(MeshBuilder& mb, float width, float height) {
    const float d = 0.6f;
    mb.box(MatPaintedWood, {-0.5f * width, 0.0f, 0.0f}, {0.5f * width, height, d - 0.02f});
    const int doors = std::max(2, static_cast<int>(width / 0.5f + 0.5f));
    const float dw = width / doors;
    for (int i = 0; i < doors; ++i) {
        const float a = -0.5f * width + i * dw + 0.003f, b = a + dw - 0.006f;
        mb.box(MatPaintedWood, {a, 0.02f, d - 0.02f}, {b, height - 0.02f, d});
        // Even doors have the handle near their right edge and odd ones near the left, so the
        // handles of a pair sit next to each other. With an odd count the last door has no
        // partner.
        const float hx = (i % 2 == 0) ? b - 0.05f : a + 0.05f;
        mb.rod(MatBlackMetal, {hx, 0.9f, d + 0.03f}, {hx, 1.2f, d + 0.03f}, 0.008f, 10);
    }
}

void desk(MeshBuilder& mb, float width) {
    mb.roundedBox(MatOak, {-0.5f * width, 0.72f, 0.0f}, {0.5f * width, 0.75f, 0.6f}, 0.008f, 6);
    legs(mb, MatBlackMetal, width, 1.2f, 0.04f, 0.72f, 0.015f);
    mb.box(MatOak, {0.5f * width - 0.45f, 0.55f, 0.02f}, {0.5f * width - 0.04f, 0.72f, 0.55f});
    // A laptop and a desk lamp.
    mb.box(MatSteel, {-0.18f, 0.75f, 0.25f}, {0.18f, 0.765f, 0.5f});
    mb.box(MatSteel, {-0.18f, 0.765f, 0.24f}, {0.18f, 0.99f, 0.255f});
    mb.cylinder(MatBlackMetal, {-0.5f * width + 0.15f, 0.75f, 0.15f}, 0.07f, 0.015f, 24);
    mb.rod(MatBlackMetal, {-0.5f * width + 0.15f, 0.765f, 0.15f}, {-0.5f * width + 0.2f, 1.1f, 0.2f}, 0.008f,
           10);
    mb.lathe(MatBlackMetal, {-0.5f * width + 0.2f, 1.02f, 0.2f},
             {{0.07f, 0.0f}, {0.065f, 0.02f}, {0.03f, 0.1f}, {0.0f, 0.1f}}, 24);
}

void bath(MeshBuilder& mb, float length, float width) {
    // A freestanding oval tub: one surface of revolution (outside, rim, inside) squashed to the bath's plan.
    const float h = 0.58f;
    // The tub fills 0 to length in x and 0 to width in z. The saved transform stands on the left
    // of the product, so the squashing happens in the bath's own axes before it is placed in the
    // house.
    const glm::mat4 keep = mb.transform();
    mb.setTransform(keep * glm::translate(glm::mat4(1.0f), vec3(0.5f * length, 0.0f, 0.5f * width)) *
                    glm::scale(glm::mat4(1.0f), vec3(0.5f * length, 1.0f, 0.5f * width)));
    // Radii are fractions of the half plan: 1.0 becomes 0.85 along x for a length of 1.7. Heights
    // are not scaled. The points go along the underside, up the outside, over the rim and down the
    // inside to 0.135.
    std::vector<Vec2> prof = {{0.0f, 0.04f},       {0.7f, 0.04f},     {0.82f, 0.08f},    {0.9f, 0.2f},
                              {0.96f, 0.4f},       {1.0f, h - 0.01f}, {0.99f, h},        {0.94f, h},
                              {0.925f, h - 0.02f}, {0.9f, h - 0.12f}, {0.84f, h - 0.3f}, {0.7f, h - 0.4f},
                              {0.4f, h - 0.44f},   {0.0f, h - 0.445f}};
    mb.lathe(MatCeramic, {0, 0, 0}, prof, 64);
    // The transform must come back before the feet and the mixer, which are given in real sizes
    // and would be stretched otherwise.
    mb.setTransform(keep);
    for (int i = 0; i < 4; ++i) {
        const float x = (i & 1) ? length - 0.3f : 0.3f, z = (i & 2) ? width - 0.22f : 0.22f;
        mb.cylinder(MatChrome, {x, 0.0f, z}, 0.025f, 0.06f, 16);
    }
    // A floor-standing mixer at the tub's foot.
    const float mx = length + 0.12f, mz = 0.5f * width;
    // The mixer stands outside the plan, and its base needs 0.17 beyond length. The spout reaches
    // back over the tub's end, at 0.82 and so above the rim.
    mb.cylinder(MatChrome, {mx, 0.0f, mz}, 0.05f, 0.01f, 24);
    mb.cylinder(MatChrome, {mx, 0.01f, mz}, 0.02f, 0.85f, 20);
    mb.rod(MatChrome, {mx, 0.82f, mz}, {mx - 0.2f, 0.82f, mz}, 0.014f, 16);
    mb.sphere(MatChrome, {mx, 0.7f, mz}, 0.028f, 12, 20);
}

void vanity(MeshBuilder& mb, float width) {
    const float d = 0.46f;
    mb.box(MatWalnut, {-0.5f * width, 0.3f, 0.0f}, {0.5f * width, 0.8f, d});
    mb.box(MatWalnut, {-0.5f * width + 0.01f, 0.31f, d}, {-0.005f, 0.79f, d + 0.015f});
    mb.box(MatWalnut, {0.005f, 0.31f, d}, {0.5f * width - 0.01f, 0.79f, d + 0.015f});
    mb.box(MatCeramic, {-0.5f * width - 0.01f, 0.8f, 0.0f}, {0.5f * width + 0.01f, 0.83f, d + 0.02f});
    // A countertop basin bowl and a tall tap.
    mb.lathe(MatCeramic, {0.0f, 0.83f, 0.25f},
             {{0.0f, 0.0f},
              {0.12f, 0.0f},
              {0.19f, 0.05f},
              {0.21f, 0.13f},
              {0.2f, 0.135f},
              {0.18f, 0.06f},
              {0.1f, 0.03f},
              {0.0f, 0.025f}},
             48);
    mb.cylinder(MatChrome, {0.0f, 0.83f, 0.03f}, 0.02f, 0.28f, 20);
    mb.rod(MatChrome, {0.0f, 1.1f, 0.03f}, {0.0f, 1.1f, 0.17f}, 0.012f, 16);
    mb.rod(MatChrome, {0.0f, 1.05f, 0.03f}, {0.0f, 1.05f, -0.0f}, 0.006f, 8, false);
    mb.rod(MatChrome, {0.0f, 1.12f, 0.03f}, {0.06f, 1.16f, 0.03f}, 0.007f, 10);
}

void toilet(MeshBuilder& mb) {
    mb.roundedBox(MatCeramic, {-0.19f, 0.4f, 0.0f}, {0.19f, 0.82f, 0.17f}, 0.03f, 12);
    mb.lathe(MatCeramic, {0.0f, 0.0f, 0.45f},
             {{0.0f, 0.0f}, {0.11f, 0.0f}, {0.13f, 0.2f}, {0.18f, 0.36f}, {0.19f, 0.4f}, {0.0f, 0.4f}}, 40);
    mb.lathe(MatCeramic, {0.0f, 0.0f, 0.22f}, {{0.0f, 0.0f}, {0.12f, 0.0f}, {0.15f, 0.4f}, {0.0f, 0.4f}}, 32);
    // The pan's profile closes flat at 0.4, so this disc lies directly on it.
    mb.cylinder(MatCeramic, {0.0f, 0.4f, 0.4f}, 0.2f, 0.025f, 40);
    mb.cylinder(MatChrome, {0.0f, 0.82f, 0.08f}, 0.025f, 0.005f, 20);
}

void towelRail(MeshBuilder& mb, float width) {
    for (int side = -1; side <= 1; side += 2) {
        mb.rod(MatChrome, {side * 0.5f * width, 0.35f, 0.06f}, {side * 0.5f * width, 1.6f, 0.06f}, 0.014f,
               16);
        mb.rod(MatChrome, {side * 0.5f * width, 0.5f, 0.0f}, {side * 0.5f * width, 0.5f, 0.06f}, 0.01f, 12);
        mb.rod(MatChrome, {side * 0.5f * width, 1.45f, 0.0f}, {side * 0.5f * width, 1.45f, 0.06f}, 0.01f, 12);
    }
    for (int i = 0; i < 12; ++i) {
        const float y = 0.42f + 0.1f * i;
        mb.rod(MatChrome, {-0.5f * width, y, 0.06f}, {0.5f * width, y, 0.06f}, 0.01f, 12, false);
    }
    mb.roundedBox(MatBedLinen, {-0.5f * width + 0.04f, 0.8f, 0.04f}, {0.5f * width - 0.04f, 1.45f, 0.09f},
                  0.015f, 10);
}

void mirror(MeshBuilder& mb, float width, float height, float bottom) {
    mb.box(MatBlackMetal, {-0.5f * width - 0.02f, bottom - 0.02f, 0.0f},
           {0.5f * width + 0.02f, bottom + height + 0.02f, 0.025f});
    // The frame is one solid plate, so the mirror has to lie in front of it, here by half a
    // millimetre, to be seen.
    mb.quad(MatMirror, {-0.5f * width, bottom, 0.0255f}, {0.5f * width, bottom, 0.0255f},
            {0.5f * width, bottom + height, 0.0255f}, {-0.5f * width, bottom + height, 0.0255f});
}

// The origin is the middle of the wall plate, not the floor, so the y given to place is the
// mounting height.
void wallSconce(MeshBuilder& mb) {
    mb.roundedBox(MatBlackMetal, {-0.05f, -0.09f, 0.0f}, {0.05f, 0.09f, 0.02f}, 0.008f, 6);
    mb.rod(MatBlackMetal, {0.0f, -0.02f, 0.02f}, {0.0f, -0.02f, 0.08f}, 0.008f, 10);
    mb.lathe(MatBlackMetal, {0.0f, -0.05f, 0.1f},
             {{0.0f, 0.0f}, {0.03f, 0.005f}, {0.045f, 0.03f}, {0.04f, 0.032f}}, 24);
}

void pendantCord(MeshBuilder& mb, float ceilingY, float lampTopY) {
    // Canopy, cord and lamp holder; the holder stops 1 cm above the lamp so no geometry sits inside it.
    const float holder = lampTopY + 0.01f;
    mb.lathe(MatBlackMetal, {0.0f, ceilingY - 0.03f, 0.0f}, {{0.0f, 0.0f}, {0.05f, 0.0f}, {0.05f, 0.03f}},
             24);
    // The cord fills the space between holder and canopy: with the ceiling at 2.7 and the lamp top
    // at 2.0, the holder is at 2.01 and the cord runs from 2.04 over 0.63 to 2.67. The lamp top
    // must lie more than 0.07 below the ceiling, or the length is not positive.
    mb.cylinder(MatBlackMetal, {0.0f, holder + 0.03f, 0.0f}, 0.004f, ceilingY - 0.06f - holder, 8, false);
    mb.lathe(MatBlackMetal, {0.0f, holder, 0.0f},
             {{0.0f, 0.0f}, {0.018f, 0.0f}, {0.018f, 0.03f}, {0.0f, 0.03f}}, 16);
}

void bollard(MeshBuilder& mb, float height) {
    // The post goes 5 cm into the ground and ends at height - 0.12, which leaves 10 cm open below
    // the cap for the four rods to bridge. The cap ends 1 cm above height.
    mb.cylinder(MatBlackMetal, {0, -0.05f, 0}, 0.06f, height - 0.07f, 24);
    mb.cylinder(MatBlackMetal, {0, height - 0.02f, 0}, 0.075f, 0.03f, 24);
    for (int i = 0; i < 4; ++i) {
        const float a = 1.5707963f * i + 0.785f;
        mb.rod(MatBlackMetal, {0.06f * std::cos(a), height - 0.12f, 0.06f * std::sin(a)},
               {0.06f * std::cos(a), height - 0.02f, 0.06f * std::sin(a)}, 0.008f, 8);
    }
}

// Centred, with the backrest towards -z. The seat slats are 0.07 wide at a pitch of 0.09, so 2 cm
// stay open between them.
void bench(MeshBuilder& mb, float length) {
    for (int i = 0; i < 5; ++i)
        mb.box(MatOak, {-0.5f * length, 0.42f, -0.22f + 0.09f * i},
               {0.5f * length, 0.45f, -0.15f + 0.09f * i});
    for (int i = 0; i < 3; ++i) {
        const float y = 0.55f + 0.12f * i;
        mb.box(MatOak, {-0.5f * length, y, -0.26f}, {0.5f * length, y + 0.08f, -0.23f});
    }
    for (int side = -1; side <= 1; side += 2) {
        const float x = side * (0.5f * length - 0.06f);
        mb.box(MatBlackMetal, {x - 0.02f, 0.0f, -0.22f}, {x + 0.02f, 0.42f, -0.18f});
        mb.box(MatBlackMetal, {x - 0.02f, 0.0f, 0.16f}, {x + 0.02f, 0.42f, 0.2f});
        mb.box(MatBlackMetal, {x - 0.02f, 0.0f, -0.27f}, {x + 0.02f, 0.85f, -0.23f});
        mb.box(MatBlackMetal, {x - 0.02f, 0.6f, -0.23f}, {x + 0.02f, 0.64f, 0.2f});
    }
}

void gardenTable(MeshBuilder& mb) {
    mb.cylinder(MatOak, {0, 0.72f, 0}, 0.5f, 0.03f, 48);
    mb.cylinder(MatBlackMetal, {0, 0, 0}, 0.035f, 0.72f, 16, false);
    for (int i = 0; i < 4; ++i) {
        const float a = 1.5707963f * i;
        mb.rod(MatBlackMetal, {0, 0.02f, 0}, {0.35f * std::cos(a), 0.02f, 0.35f * std::sin(a)}, 0.015f, 10);
    }
    // A parasol.
    mb.cylinder(MatSteel, {0, 0.75f, 0}, 0.018f, 1.5f, 12, false);
    mb.lathe(MatBedLinen, {0, 2.0f, 0}, {{1.2f, 0.0f}, {0.6f, 0.18f}, {0.0f, 0.28f}}, 48);
    // The underside follows the same slope 1 cm lower, with its points in the reverse order so
    // that it faces down where the cone above faces up.
    mb.lathe(MatBedLinen, {0, 2.0f, 0}, {{0.0f, 0.27f}, {0.6f, 0.17f}, {1.2f, -0.01f}}, 48);
}

void consoleTable(MeshBuilder& mb, float width) {
    mb.box(MatWalnut, {-0.5f * width, 0.78f, 0.0f}, {0.5f * width, 0.81f, 0.32f});
    mb.box(MatWalnut, {-0.5f * width + 0.04f, 0.2f, 0.02f}, {0.5f * width - 0.04f, 0.22f, 0.3f});
    legs(mb, MatWalnut, width, 0.64f, 0.03f, 0.78f, 0.015f);
    mb.lathe(MatTerracotta, {0.25f * width, 0.81f, 0.16f},
             {{0.0f, 0.0f}, {0.06f, 0.0f}, {0.09f, 0.12f}, {0.05f, 0.3f}, {0.055f, 0.31f}, {0.0f, 0.28f}},
             32);
}

void tree(MeshBuilder& mb, float height, std::uint32_t seed) {
    const float trunkH = 0.45f * height;
    // The trunk's radii are fixed and its second bend is at 0.3, so the profile rises steadily
    // only if 0.6 * trunkH exceeds that, for trees taller than about 1.1.
    mb.lathe(MatBark, {0, -0.05f, 0},
             {{0.0f, 0.0f},
              {0.2f, 0.0f},
              {0.14f, 0.3f},
              {0.12f, trunkH * 0.6f},
              {0.09f, trunkH},
              {0.0f, trunkH + 0.3f}},
             20);
    // Limbs and the crown as a cluster of lumpy spheres.
    const int blobs = 5;
    for (int i = 0; i < blobs; ++i) {
        // The offsets 0, 10, 20 and 30 give angle, distance, height and size separate hash01
        // indices, which stay separate for up to ten blobs. The blobs are 72 degrees apart before
        // the random turn is added.
        const float a = 6.2831853f * (float(i) / blobs + 0.2f * hash01(seed, i));
        const float r = i == 0 ? 0.0f : 0.3f * height * (0.6f + 0.4f * hash01(seed, 10 + i));
        // The first blob sits on the axis at 0.75 of the height as the top of the crown; the
        // others spread round the axis at about 0.6 to 0.75.
        const vec3 c(r * 0.5f * std::cos(a),
                     trunkH + 0.25f * height * (i == 0 ? 1.2f : 0.6f + 0.6f * hash01(seed, 20 + i)),
                     r * 0.5f * std::sin(a));
        if (i > 0) mb.rod(MatBark, {0, trunkH * 0.8f, 0}, c, 0.05f, 10, false);
        const float s = height * (i == 0 ? 0.3f : 0.2f + 0.06f * hash01(seed, 30 + i));
        // The factor 7 keeps the five blob seeds of neighbouring tree seeds apart: seed 1 uses 7
        // to 11 and seed 2 uses 14 to 18.
        mb.blob(MatFoliage, c, {s, 0.85f * s, s}, 4, 0.35f, seed * 7 + i);
    }
}

void shrub(MeshBuilder& mb, float radius, std::uint32_t seed) {
    // The centre is lower than the vertical size of 0.8 * radius, so the shrub dips into the
    // ground.
    mb.blob(MatHedge, {0, 0.7f * radius, 0}, {radius, 0.8f * radius, radius}, 3, 0.4f, seed);
}

} // namespace qm::house::furniture
