% trisweep loaded by GNU Octave: the unsanitized plug-in from <build>/bin/plain.
% Run by CTest (trisweep_octave); any failed assertion ends Octave with a non-zero status.
1;

% Twice the signed area of each row's triangle; clockwise rows give negative values.
function a = signed_areas (x, y, t)
  a = (x(t(:,2)) - x(t(:,1))) .* (y(t(:,3)) - y(t(:,1))) ...
      - (y(t(:,2)) - y(t(:,1))) .* (x(t(:,3)) - x(t(:,1)));
endfunction

bin = getenv ("KELVORA_BIN");
if (! isempty (bin))
  addpath (fullfile (bin, "plain"));
endif

% The examples, rows in sweep order.
assert (trisweep ([0 1 0.3], [0 0.2 1]), [3 2 1]);
assert (trisweep ([0 2 2.2 0.1], [0; 0.1; 2; 1.8]), [4 2 1; 4 3 2]);
assert (trisweep ([0 4 1 1.5], [0 0 3 1]), [4 2 1; 1 3 4; 3 2 4]);
assert (trisweep ([0 1 0.3], [0 0.2 1], "sorted"), [3 2 1]);
assert (size (trisweep ([], [])), [0 3]);
assert (size (trisweep (1, 2)), [0 3]);
assert (size (trisweep ([1 2], [2 1])), [0 3]);

% Collinear points: no row and the warning once.
lastwarn ("");
shown = evalc ("t = trisweep ([0 1 2 3 4], [0 0 0 0 0]);");
assert (size (t), [0 3]);
assert (lastwarn (), "Degenerate case: collinear points. Possible incorrect triangulation.");
assert (numel (strfind (shown, "Degenerate case")), 1);

% Random points: the same triangles as Octave's own delaunay, every row clockwise.
rand ("seed", 17);
for n = [10 100 2000]
  x = rand (n, 1);
  y = rand (n, 1);
  t = trisweep (x, y);
  assert (all (signed_areas (x, y, t) < 0));
  assert (sortrows (sort (t, 2)), sortrows (sort (delaunay (x, y), 2)));
  [~, order] = sortrows ([y x]);
  ts = trisweep (x(order), y(order), "sorted");
  assert (sortrows (sort (order(ts), 2)), sortrows (sort (t, 2)));
endfor

% A uniform scale changes no triangle, near either end of the double range too.
rand ("seed", 29);
x = rand (100, 1);
y = rand (100, 1);
t = trisweep (x, y);
for s = [1e-300 1e-160 1e160 1e300]
  assert (trisweep (s * x, s * y), t);
endfor
assert (trisweep (1e300 * [0 1 0.3], 1e300 * [0 0.2 1]), [3 2 1]);

% The messages.
expect_error ("Wrong number of input parameters.", @() trisweep ([1 2 3]));
expect_error ("Too many output arguments.", @() nthargout (1:2, @trisweep, 1, [1 2]));
expect_error ("X and Y must be the same size.", @() trisweep ([1 2 3], [1 2]));
expect_error ("Third input parameter must be the string 'sorted'",
              @() trisweep ([0 1 0.3], [0 0.2 1], "Sorted"));
expect_error ("Third input parameter must be the string 'sorted'",
              @() trisweep ([0 1 0.3], [0 0.2 1], "sorted!"));
expect_error ("Third input parameter must be the string 'sorted'",
              @() trisweep ([0 1 0.3], [0 0.2 1], 1));
expect_error ("x-y data must be unique", @() trisweep ([0 1 0.3 1], [0 0.2 1 0.2]));
expect_error ("X and Y must be real double arrays.", @() trisweep ("abc", [1 2 3]));
expect_error ("X and Y must be real double arrays.", @() trisweep ([1 2 3], uint8 ([1 2 3])));
expect_error ("X and Y must be real double arrays.", @() trisweep (single ([0 1 0.3]), [0 0.2 1]));
expect_error ("X and Y must be real double arrays.", @() trisweep ([0 1 0.3], int32 ([0 0 1])));
expect_error ("X and Y must be real double arrays.", @() trisweep ([0 1 0.3] + 1i, [0 0.2 1]));
expect_error ("X and Y must be finite.", @() trisweep ([0 NaN 0.3], [0 0.2 1]));
expect_error ("X and Y must be full arrays, not sparse.",
              @() trisweep (sparse ([0 0 0 0 0 0 0 1]), sparse ([0 0 0 0 0 0 1 0])));
expect_error ("X and Y must be full arrays, not sparse.",
              @() trisweep ([0 1 0.3], sparse ([0 0.2 1])));
expect_error ("X and Y must be full arrays, not sparse.",
              @() trisweep (sparse ([0 1 0.3]), [0 0.2 1], "sorted"));
too_wide = ["X and Y span too wide a range of magnitudes: every non-zero coordinate must " ...
            "be at least about 1e-273 times the largest one."];
expect_error (too_wide, @() trisweep ([1e-300 2e-300 1e300], [1e-300 0 1e300]));
expect_error (too_wide, @() trisweep ([0 1e300 0], [0 0 1]));
printf ("trisweep in Octave: all checks passed\n");
