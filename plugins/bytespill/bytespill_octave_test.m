% bytespill loaded by GNU Octave: the unsanitized plug-in from <build>/bin/plain.
% Run by CTest (bytespill_octave); any failed assertion ends Octave with a non-zero status.

bin = getenv ("KELVORA_BIN");
if (! isempty (bin))
  addpath (fullfile (bin, "plain"));
endif

folder = tempname ();
mkdir (folder);
unwind_protect
  file = fullfile (folder, "out.bin");
  assert (bytespill (file, uint8 ([1 2 3])), 3);
  assert (bytespill (file, uint8 ([10 20; 30 40])), 4);
  assert (bytespill (file, uint8 ([])), 0);
  fid = fopen (file, "r");
  bytes = fread (fid, Inf, "uint8")';
  fclose (fid);
  assert (bytes, [1 2 3 10 30 20 40]);

  expect_error ("Class of data array must be uint8", @() bytespill (file, [1 2]));
  expect_error ("Too few input arguments", @() bytespill (file));
  expect_error ("FILENAME must be a string", @() bytespill (3, uint8 (1)));
  expect_error ("No such file or directory",
                @() bytespill (fullfile (folder, "missing", "f.bin"), uint8 (1)));

  lastwarn ("");
  assert (bytespill ("/dev/full", uint8 ([1 2])), 0);
  assert (lastwarn (), "No space left on device");
unwind_protect_cleanup
  confirm_recursive_rmdir (false);
  rmdir (folder, "s");
end_unwind_protect
printf ("bytespill in Octave: all checks passed\n");
