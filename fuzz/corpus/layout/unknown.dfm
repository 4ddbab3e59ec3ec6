object MainForm: TMainForm
  object X: TBroken
  end
end
