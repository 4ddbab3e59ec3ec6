object MainForm: TMainForm // only the support component
  object SetSup: TSetupSupporter
    CompanyName = 'Quorvex'
    Channels = 8
    OnGetCardString = SetSupGetCardString
  end
end
