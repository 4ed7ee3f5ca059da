% expect_error (expected, call): calls CALL, a function of no arguments, and fails unless it
% raises an error whose message ends with EXPECTED. Only the end is compared: Octave puts
% the plug-in's name in front of the message.
function expect_error (expected, call)
  try
    call ();
  catch err
    assert (regexp (err.message, [regexptranslate("escape", expected) "$"], "once") > 0,
            sprintf ("message '%s' does not end with '%s'", err.message, expected));
    return;
  end_try_catch
  error ("no error; expected '%s'", expected);
endfunction
